// The state of one outbound request: its connection, parser and deadline, and the pool of
// kept connections its client shares. An exchange is shared by the Client call that opens it
// and the ClientStream that reads its body; every step runs on the exchange's strand.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/flat_stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "korvel/base/error.hpp"
#include "korvel/base/http/client.hpp"
#include "korvel/base/http/proxy.hpp"
#include "korvel/base/unique_fd.hpp"
#include "korvel/base/url.hpp"

namespace korvel::base::http::detail {

// Frees a TLS session that no stream holds.
struct TlsSessionFree {
  void operator()(SSL* ssl) const;
};
using TlsSession = std::unique_ptr<SSL, TlsSessionFree>;

// Idle connections kept for later requests to the same scheme, host and port; for https the
// host is the name the certificate was checked for. Shared by every exchange of one client
// on any thread; the lock is held only for a moment. A connection is kept as its bare
// descriptor, and a TLS one with its OpenSSL session detached from the stream: a socket and
// a stream belong to the executor they were made on, and the next request may run on
// another context.
class ConnectionPool {
 public:
  using Clock = std::chrono::steady_clock;

  struct Kept {
    UniqueFd fd;
    boost::asio::ip::tcp protocol;
    Clock::time_point since;
    // Set for https, and freed before the descriptor is closed.
    TlsSession tls;
  };

  explicit ConnectionPool(Clock::duration idle_limit) : idle_limit_(idle_limit) {}

  // The most recently kept connection for `key` that is still sound; none when none is.
  std::optional<Kept> take(const std::string& key);
  // Keeps `connection` for `key`; beyond the cap the oldest one for `key` is closed.
  void keep(const std::string& key, Kept connection);
  // Closes every kept connection, and from now on every one offered.
  void close_all();

 private:
  // Moves the connections idle for too long to `expired`, to be closed outside the lock.
  void take_expired(Clock::time_point now, std::vector<Kept>& expired);

  const Clock::duration idle_limit_;
  std::mutex mutex_;
  std::map<std::string, std::vector<Kept>> kept_;
  bool closed_ = false;
};

class ClientContext {
 public:
  ClientContext(boost::asio::ssl::context tls, ClientOptions options)
      : tls(std::move(tls)), options(std::move(options)), pool(this->options.idle_limit) {}

  boost::asio::ssl::context tls;
  ClientOptions options;
  ConnectionPool pool;
  // A refused server certificate fails with TLS_CERTIFICATE_REFUSED, not TLS_FAILED
  // (korvel/base/http/client_certificates.hpp).
  bool tell_certificate_refusals = false;
};

class ClientExchange : public std::enable_shared_from_this<ClientExchange> {
 public:
  using Clock = std::chrono::steady_clock;
  using Message = boost::beast::http::request<boost::beast::http::string_body>;
  // Beast's ssl_stream without its indirection, so that a kept session can be given to it.
  using TlsStream = boost::beast::flat_stream<boost::asio::ssl::stream<boost::beast::tcp_stream>>;

  ClientExchange(const boost::asio::any_io_executor& executor,
                 std::shared_ptr<ClientContext> context, Url url, Message message,
                 std::optional<Clock::time_point> deadline, std::optional<std::uint64_t> body_limit,
                 bool reuse, std::vector<std::string> droppable_fields = {},
                 std::optional<Proxy> proxy = std::nullopt,
                 std::optional<boost::asio::ip::address> connect_address = std::nullopt);

  // Takes a kept connection or resolves, connects and shakes hands; sends the request and
  // reads the answer's head.
  boost::asio::awaitable<Result<void>> open();
  // The next piece of the body; none at its end. Lifts `hold_wakeups` first.
  boost::asio::awaitable<Result<std::optional<std::string>>> next();
  // See ClientStream::hold_wakeups.
  void hold_wakeups();

  // Where every step runs: the caller's own executor when a pool context that only the
  // calling thread runs (ContextPool::runs_alone; `alone`), else a strand of it.
  const bool alone;
  const boost::asio::any_io_executor strand;
  boost::beast::http::response_parser<boost::beast::http::buffer_body> parser;

 private:
  boost::asio::awaitable<Result<void>> connect();
  boost::asio::awaitable<Result<boost::asio::ip::tcp::resolver::results_type>> resolve(
      const std::string& host, std::uint16_t port);
  // The way through the proxy, on the connection to it: a CONNECT tunnel to the server, or a
  // SOCKS5 connection to `address` (resolved here) or else to `host`.
  boost::asio::awaitable<Result<void>> open_tunnel();
  boost::asio::awaitable<Result<void>> open_socks(const std::string& host,
                                                  std::optional<boost::asio::ip::address> address,
                                                  std::uint16_t port);
  boost::asio::awaitable<boost::system::error_code> socks_send(const std::string& bytes);
  boost::asio::awaitable<boost::system::error_code> socks_receive(unsigned char* into,
                                                                  std::size_t count);
  // CONNECT_TIMEOUT when the connect limit ended the proxy's part, else PROXY_FAILED.
  Error proxy_failure(const boost::system::error_code& error) const;
  // Adopts a sound kept connection on this exchange's strand; false when there is none.
  bool adopt_kept();
  // Over the connection this exchange holds, plain or TLS.
  boost::asio::awaitable<Result<void>> exchange_head();
  template <class Stream>
  boost::asio::awaitable<Result<void>> exchange_head(Stream& stream);
  // Reads until the whole answer head is buffered and leaves out the droppable fields that
  // the parser would refuse it for. An end of stream comes back as the parser reports it.
  template <class Stream>
  boost::asio::awaitable<boost::system::error_code> read_head_bytes(Stream& stream);
  template <class Stream>
  boost::asio::awaitable<Result<std::optional<std::string>>> read_piece(Stream& stream);
  // Hands the connection to the pool when the answer has ended and another may follow.
  void keep_if_reusable();
  // True when `error` shows that the server cannot have taken the request.
  bool untaken(const boost::system::error_code& error) const;

  boost::beast::tcp_stream& lowest();
  // On a connection that may carry further requests: the peer's data is ACKed at once, so a
  // peer that sends an answer in several writes with Nagle's algorithm on is not held back by
  // our delayed ACK. Plain and TLS alike: the flag is on the TCP socket under either. Called
  // after the request, after the head and before each read of the body.
  void acknowledge_promptly();
  bool deadline_passed() const;
  Error failure(std::string code) const;

  std::shared_ptr<ClientContext> context_;
  Url url_;
  Message message_;
  std::optional<Clock::time_point> deadline_;
  std::optional<std::uint64_t> body_limit_;
  const bool reuse_;
  const std::string pool_key_;
  const std::vector<std::string> droppable_fields_;
  // The proxy the request goes through; none for direct.
  const std::optional<Proxy> proxy_;
  // Where to connect in place of the URL's host; none to use the host.
  const std::optional<boost::asio::ip::address> connect_address_;
  // Set when the request failed on a kept connection in a way that allows sending it again.
  bool resendable_ = false;
  std::uint64_t received_ = 0;
  std::optional<Error> failed_;
  bool wakeups_held_ = false;
  std::optional<boost::asio::ip::tcp::resolver> resolver_;
  std::optional<boost::asio::steady_timer> resolve_timer_;
  std::optional<boost::beast::tcp_stream> plain_;
  std::optional<TlsStream> tls_;
  boost::beast::flat_buffer buffer_;
  std::string scratch_;
  // A fault found past the chunks a read already took: reported by the next read, after them.
  boost::system::error_code parse_fault_;
};

}  // namespace korvel::base::http::detail

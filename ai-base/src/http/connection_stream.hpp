// What the parts of one HTTP/1.1 connection share: its stream and deadline, the request
// parser, and reading more bytes from the wire. Everything runs on the socket's strand but
// Connection::evict().
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "connection_table.hpp"
#include "korvel/base/http/message.hpp"
#include "metered_socket.hpp"

namespace korvel::base::http::detail::http1 {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// The body parts of a request pass through a buffer the connection lends, so that no body
// is held by the parser and none is reserved from its announced length.
using RequestParser = beast_http::request_parser<beast_http::buffer_body>;

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

using TlsStream = beast::ssl_stream<MeteredSocket>;
template <class Stream>
inline constexpr bool is_tls = std::is_same_v<Stream, TlsStream>;

constexpr std::size_t kReadSize = 65536;
// A request header is read in pieces of this size (its limit): a connection that has read
// its header, and many of them at once, holds no more than that while its request is handled.
constexpr std::size_t kHeaderReadSize = 8192;
// What a connection keeps of its own while its answer waits, besides its read buffer: the
// connection, its tasks' frames, the parser, the request, the answer's head and stream; over
// TLS also the library's record buffers and the stream's (two each way). Measured: a waiting
// plain connection holds 22-24 KiB of heap beyond its chunk (test and optimised builds), and
// a route's stream keeps a few KiB of its own state besides.
constexpr std::uint64_t kConnectionBytes = 28672;
constexpr std::uint64_t kTlsConnectionBytes = kConnectionBytes + 5 * 17408;
// The most plaintext one TLS record carries.
constexpr std::size_t kRecordSize = 16384;

// A connection's socket and its deadline. Everything but evict() runs on the socket's strand.
// `Stream` is the plain socket or a TLS stream over it; `socket` is the socket underneath,
// which the deadlines and stops close.
template <class Stream>
class Connection final : public Evictable, public std::enable_shared_from_this<Connection<Stream>> {
 public:
  template <class... Args>
  explicit Connection(Args&&... args)
      : io(std::forward<Args>(args)...),
        socket(beast::get_lowest_layer(io)),
        deadline(socket.get_executor(), Clock::time_point::max()) {
    // Writes try the kernel at once and must never wait there (write_now).
    boost::system::error_code error;
    socket.non_blocking(true, error);
    usable = !error;
  }

  void evict() override {
    asio::post(socket.get_executor(), [weak = this->weak_from_this()] {
      if (const auto self = weak.lock()) self->deadline.expires_at(Clock::now());
    });
  }

  // Closes the socket on its strand: what it is writing fails (an answer cut to make room).
  void cut() {
    asio::post(socket.get_executor(), [weak = this->weak_from_this()] {
      if (const auto self = weak.lock()) {
        boost::system::error_code ignored;
        self->socket.close(ignored);
      }
    });
  }

  void expire_at(Clock::time_point when) { deadline.expires_at(when); }
  void expire_after(Clock::duration after) { deadline.expires_after(after); }
  void no_deadline() { deadline.expires_at(Clock::time_point::max()); }

  Stream io;
  tcp::socket& socket;
  // When it passes, the watchdog closes the socket.
  asio::steady_timer deadline;
  // No request in progress: waiting for (the rest of) a request header.
  bool waiting = true;
  // Waiting for bytes of a request body.
  bool awaiting_body = false;
  // The socket could be made non-blocking; nothing is served on it otherwise.
  bool usable = false;
};

inline asio::awaitable<bool> cancelled() {
  const auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Reads more bytes into `buffer`, at most `most` on a plain socket; false at end of stream,
// on error and once the socket is closed. With nothing buffered it first waits until the socket is
// readable, so that a connection waiting for its next request holds no read buffer. Over TLS the
// wait is skipped: bytes may already be decrypted or buffered above the socket, and one read gives
// at most one record, so the buffer is a record's size.
template <class Io>
asio::awaitable<bool> read_more(Io& socket, beast::flat_buffer& buffer,
                                std::size_t most = kReadSize) {
  constexpr bool plain = std::is_same_v<Io, tcp::socket>;
  if constexpr (plain) {
    if (buffer.size() == 0) {
      auto [error] = co_await socket.async_wait(tcp::socket::wait_read, tuple_awaitable);
      if (error) co_return false;
    }
  }
  std::optional<beast::flat_buffer::mutable_buffers_type> space;
  try {
    space = buffer.prepare(plain ? most : kRecordSize);
  } catch (const std::exception&) {
    co_return false;
  }
  auto [error, n] = co_await socket.async_read_some(*space, tuple_awaitable);
  if (error) co_return false;
  buffer.commit(n);
  co_return true;
}

// Feeds the buffered bytes to the parser, at most `most` of them, and drops those it used.
// The parser may throw (a field past what its container holds, memory): the exception ends
// here as an error.
inline std::size_t put(RequestParser& parser, beast::flat_buffer& buffer,
                       boost::system::error_code& error, std::size_t most = SIZE_MAX) {
  try {
    const auto bytes = buffer.data();
    const auto used = parser.put(asio::buffer(bytes.data(), std::min(bytes.size(), most)), error);
    buffer.consume(used);
    return used;
  } catch (const std::exception&) {
    error = beast_http::error::bad_value;
    return 0;
  }
}

// Whether a line the parser waits for already holds a line feed without its carriage return:
// such a line never ends as HTTP/1.1 needs, so waiting for more of it is pointless.
inline bool bare_line_feed(std::string_view pending) {
  for (std::size_t at = pending.find('\n'); at != std::string_view::npos;
       at = pending.find('\n', at + 1)) {
    if (at == 0 || pending[at - 1] != '\r') return true;
  }
  return false;
}

}  // namespace korvel::base::http::detail::http1

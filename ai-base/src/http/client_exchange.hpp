// The state of one outbound request: its connection, parser and deadline. Shared by the
// Client call that opens it and the ClientStream that reads its body; every step runs on
// the exchange's strand.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "korvel/base/error.hpp"
#include "korvel/base/http/client.hpp"
#include "korvel/base/url.hpp"

namespace korvel::base::http::detail {

class ClientContext {
 public:
  ClientContext(boost::asio::ssl::context tls, ClientOptions options)
      : tls(std::move(tls)), options(std::move(options)) {}

  boost::asio::ssl::context tls;
  ClientOptions options;
};

class ClientExchange : public std::enable_shared_from_this<ClientExchange> {
 public:
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;
  using Clock = std::chrono::steady_clock;
  using Message = boost::beast::http::request<boost::beast::http::string_body>;

  ClientExchange(const boost::asio::any_io_executor& executor,
                 std::shared_ptr<ClientContext> context, Url url, Message message,
                 std::optional<Clock::time_point> deadline,
                 std::optional<std::uint64_t> body_limit);

  // Resolves, connects, shakes hands, sends the request and reads the answer's head.
  boost::asio::awaitable<Result<void>> open();
  // The next piece of the body; none at its end.
  boost::asio::awaitable<Result<std::optional<std::string>>> next();

  Strand strand;
  boost::beast::http::response_parser<boost::beast::http::buffer_body> parser;

 private:
  boost::asio::awaitable<Result<void>> connect();
  template <class Stream>
  boost::asio::awaitable<Result<void>> exchange_head(Stream& stream);
  template <class Stream>
  boost::asio::awaitable<Result<std::optional<std::string>>> read_piece(Stream& stream);

  boost::beast::tcp_stream& lowest();
  bool deadline_passed() const;
  Error failure(std::string code) const;

  std::shared_ptr<ClientContext> context_;
  Url url_;
  Message message_;
  std::optional<Clock::time_point> deadline_;
  std::optional<std::uint64_t> body_limit_;
  std::uint64_t received_ = 0;
  std::optional<Error> failed_;
  std::optional<boost::asio::ip::tcp::resolver> resolver_;
  std::optional<boost::asio::steady_timer> resolve_timer_;
  std::optional<boost::beast::tcp_stream> plain_;
  std::optional<boost::beast::ssl_stream<boost::beast::tcp_stream>> tls_;
  boost::beast::flat_buffer buffer_;
  std::string scratch_;
};

}  // namespace korvel::base::http::detail

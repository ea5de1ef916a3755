#include "connection.hpp"

#include <exception>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace korvel::base::http::detail {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using HeaderParser = beast_http::request_parser<beast_http::empty_body>;

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// How long a closing connection keeps reading what the peer still sends, so that the peer
// reads the answer instead of a reset.
constexpr auto kLingerTime = std::chrono::seconds(1);

// The body of the request in progress, read from the wire on demand.
class WireBody final : public BodySource {
 public:
  WireBody(tcp::socket& socket, beast::flat_buffer& buffer, HeaderParser& parser)
      : socket_(socket), buffer_(buffer), parser_(parser) {
    complete_ = parser_.is_done();
    const auto expect = parser_.get()[beast_http::field::expect];
    expects_continue_ = parser_.get().version() >= 11 && beast::iequals(expect, "100-continue");
  }

  asio::awaitable<Result<std::string>> read_all(std::uint64_t limit) override {
    if (complete_) co_return std::string();
    if (started_) co_return fail("INVALID_REQUEST", 400);
    started_ = true;
    if (const auto length = parser_.content_length(); length && *length > limit)
      co_return fail("BODY_TOO_LARGE", 413);
    if (expects_continue_) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [error, n] = co_await asio::async_write(
          socket_, asio::buffer(kContinue.data(), kContinue.size()), tuple_awaitable);
      if (error) co_return fail("INVALID_REQUEST", 400);
    }
    beast_http::request_parser<beast_http::string_body> body_parser(std::move(parser_));
    body_parser.body_limit(limit);
    auto [error, n] =
        co_await beast_http::async_read(socket_, buffer_, body_parser, tuple_awaitable);
    if (error == beast_http::error::body_limit) co_return fail("BODY_TOO_LARGE", 413);
    if (error) co_return fail("INVALID_REQUEST", 400);
    complete_ = true;
    co_return std::move(body_parser.get().body());
  }

  // True once the whole request is off the wire.
  bool complete() const { return complete_; }
  bool started() const { return started_; }
  bool expects_continue() const { return expects_continue_; }

 private:
  tcp::socket& socket_;
  beast::flat_buffer& buffer_;
  HeaderParser& parser_;
  bool complete_ = false;
  bool started_ = false;
  bool expects_continue_ = false;
};

bool has_no_body(beast_http::status status) {
  const auto code = static_cast<unsigned>(status);
  return code / 100 == 1 || code == 204 || code == 304;
}

asio::awaitable<bool> cancelled() {
  const auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

asio::awaitable<Response> call_handler(const Handler& handler, Request& request) {
  std::exception_ptr failure;
  try {
    co_return co_await handler(request);
  } catch (...) {
    failure = std::current_exception();
  }
  // A shutdown cancelling the handler ends the connection, not with an answer.
  if (co_await cancelled()) std::rethrow_exception(failure);
  Response response(beast_http::status::internal_server_error);
  response.headers.set(beast_http::field::connection, "close");
  co_return response;
}

// Writes `response`; false when the connection cannot go on (write failed, stream failed or
// was sent without a length). `keep` is the keep-alive wish, lowered when it cannot hold.
asio::awaitable<bool> write_response(tcp::socket& socket, Response& response, unsigned version,
                                     bool head, bool& keep) {
  beast_http::response<beast_http::empty_body> header;
  static_cast<beast_http::fields&>(header) = std::move(response.headers);
  header.result(response.status);
  header.version(version >= 11 ? 11 : 10);
  const bool no_body = has_no_body(response.status);
  const bool streamed = response.stream != nullptr && !no_body;
  if (no_body) {
    header.erase(beast_http::field::content_length);
    header.erase(beast_http::field::transfer_encoding);
  } else if (!streamed) {
    header.content_length(response.body.size());
  } else if (version >= 11) {
    header.chunked(true);
  } else {
    // No chunked encoding before HTTP/1.1: the end of the connection ends the body.
    header.erase(beast_http::field::content_length);
    keep = false;
  }
  header.keep_alive(keep);

  if (!streamed && !head && !no_body && !response.body.empty()) {
    // Header and body in one write.
    beast_http::response<beast_http::string_body> whole(std::move(header.base()),
                                                        std::move(response.body));
    auto [error, n] = co_await beast_http::async_write(socket, whole, tuple_awaitable);
    co_return !error;
  }
  beast_http::response_serializer<beast_http::empty_body> serializer(header);
  {
    auto [error, n] = co_await beast_http::async_write_header(socket, serializer, tuple_awaitable);
    if (error) co_return false;
  }
  if (head || no_body) co_return true;
  if (!streamed) co_return true;

  const bool chunked = version >= 11;
  for (;;) {
    std::optional<std::string> chunk;
    std::exception_ptr failure;
    try {
      chunk = co_await response.stream->next();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (co_await cancelled()) std::rethrow_exception(failure);
      co_return false;  // cut short: the peer sees no last chunk
    }
    if (!chunk) break;
    if (chunk->empty()) continue;  // an empty chunk would end the body
    boost::system::error_code error;
    std::size_t n = 0;
    if (chunked) {
      std::tie(error, n) = co_await asio::async_write(
          socket, beast_http::make_chunk(asio::buffer(*chunk)), tuple_awaitable);
    } else {
      std::tie(error, n) =
          co_await asio::async_write(socket, asio::buffer(*chunk), tuple_awaitable);
    }
    if (error) co_return false;
  }
  if (!chunked) co_return false;
  auto [error, n] =
      co_await asio::async_write(socket, beast_http::make_chunk_last(), tuple_awaitable);
  co_return !error;
}

// Ends the sending side, then reads and drops what the peer still sends for a short while.
asio::awaitable<void> linger_close(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  asio::steady_timer timer(co_await asio::this_coro::executor, kLingerTime);
  std::string sink(65536, '\0');
  for (;;) {
    auto read = socket.async_read_some(asio::buffer(sink), tuple_awaitable);
    auto expiry = timer.async_wait(tuple_awaitable);
    auto outcome = co_await (std::move(read) || std::move(expiry));
    if (outcome.index() == 1) co_return;
    if (std::get<0>(std::get<0>(outcome))) co_return;
  }
}

struct Session {
  tcp::socket& socket;
  const std::optional<asio::ip::address>& peer;
  const Handler& handler;
  ListenerHandle& handle;
  ServeOptions options;
};

asio::awaitable<void> run_session(Session session) {
  auto& socket = session.socket;
  const auto graceful = ListenerAccess::graceful(session.handle);
  beast::flat_buffer buffer;
  for (;;) {
    if (graceful.is_cancelled()) co_return;
    HeaderParser parser;
    // The limit applies when a handler reads the body, not to the announced length here.
    parser.body_limit(boost::none);
    // Waiting for the next request counts as idle: a graceful shutdown ends it at once.
    auto read = beast_http::async_read_header(socket, buffer, parser, tuple_awaitable);
    auto idle_end = graceful.wait();
    auto first = co_await (std::move(read) || std::move(idle_end));
    if (first.index() == 1) co_return;
    if (std::get<0>(std::get<0>(first))) co_return;

    WireBody body(socket, buffer, parser);
    Request request(parser.get().base(), session.peer, false, session.options.body_limit, &body);
    Response response = co_await call_handler(session.handler, request);

    const bool head = request.method() == beast_http::verb::head;
    const bool closing = beast::iequals(response.headers[beast_http::field::connection], "close");
    // A body that failed to read, or that the peer holds back until told to continue, is
    // not worth reading on: the connection closes after the answer.
    const bool body_left = !body.complete();
    bool keep = request.keep_alive() && !closing && !graceful.is_cancelled() &&
                !(body_left && (body.started() || body.expects_continue()));
    if (!co_await write_response(socket, response, request.version(), head, keep)) co_return;
    if (keep && body_left) {
      auto drained = co_await body.read_all(session.options.body_limit);
      keep = drained.has_value();
    }
    if (!keep || graceful.is_cancelled()) {
      if (!body.complete()) {
        co_await linger_close(socket);
      } else {
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
      }
      co_return;
    }
  }
}

// Completes when the connection must be dropped: a forced shutdown, or the grace period of a
// graceful one has passed.
asio::awaitable<void> grace_expiry(std::shared_ptr<ListenerHandle> handle) {
  // Tokens are named: wait() refers to its token until it first runs.
  const auto graceful = ListenerAccess::graceful(*handle);
  const auto forced = ListenerAccess::forced(*handle);
  co_await graceful.wait();
  const auto deadline = ListenerAccess::grace_deadline(*handle);
  if (!deadline) {
    co_await forced.wait();
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

// Closing the socket first ends any wait of the session on it, cancelled or not.
asio::awaitable<void> close_on_stop(std::shared_ptr<ListenerHandle> handle, tcp::socket& socket) {
  const auto forced_token = ListenerAccess::forced(*handle);
  auto forced = forced_token.wait();
  auto expiry = grace_expiry(handle);
  co_await (std::move(forced) || std::move(expiry));
  boost::system::error_code ignored;
  socket.close(ignored);
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, std::optional<asio::ip::address> peer,
                                       std::shared_ptr<const Handler> handler,
                                       std::shared_ptr<ListenerHandle> handle, ServeOptions options,
                                       ConnectionCount count) {
  (void)count;  // held until the connection is gone
  try {
    auto session = run_session(Session{socket, peer, *handler, *handle, options});
    auto stop = close_on_stop(handle, socket);
    co_await (std::move(session) || std::move(stop));
  } catch (...) {
    // A failing connection ends alone and unreported.
  }
  boost::system::error_code ignored;
  socket.close(ignored);
}

}  // namespace korvel::base::http::detail

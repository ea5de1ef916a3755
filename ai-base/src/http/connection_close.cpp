#include "connection_close.hpp"

#include <chrono>
#include <string>
#include <variant>

#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>

namespace korvel::base::http::detail::http1 {

namespace {

// How long a closing connection keeps reading what the peer still sends, so that the peer
// reads the answer instead of a reset.
constexpr auto kLingerTime = std::chrono::seconds(1);

// Sends close_notify and waits for the peer's, at most the linger time.
asio::awaitable<void> tls_shutdown(TlsStream& stream) {
  asio::steady_timer timer(co_await asio::this_coro::executor, kLingerTime);
  auto shut = stream.async_shutdown(tuple_awaitable);
  auto expiry = timer.async_wait(tuple_awaitable);
  co_await (std::move(shut) || std::move(expiry));
}

}  // namespace

asio::awaitable<void> close_sending(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  co_return;
}

asio::awaitable<void> close_sending(TlsStream& stream) {
  co_await tls_shutdown(stream);
  co_await close_sending(stream.next_layer().next_layer());
}

asio::awaitable<void> linger_close(TlsStream& stream) {
  co_await tls_shutdown(stream);
  co_await linger_close(stream.next_layer().next_layer());
}

asio::awaitable<void> linger_close(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  asio::steady_timer timer(co_await asio::this_coro::executor, kLingerTime);
  std::string sink(kReadSize, '\0');
  for (;;) {
    auto read = socket.async_read_some(asio::buffer(sink), tuple_awaitable);
    auto expiry = timer.async_wait(tuple_awaitable);
    auto outcome = co_await (std::move(read) || std::move(expiry));
    if (outcome.index() == 1) co_return;
    if (std::get<0>(std::get<0>(outcome))) co_return;
  }
}

}  // namespace korvel::base::http::detail::http1

#include "korvel/base/http/server.hpp"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "connection.hpp"
#include "listener_access.hpp"

namespace korvel::base::http {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using detail::ListenerAccess;

constexpr auto kAcceptRetryPause = std::chrono::milliseconds(50);

asio::awaitable<void> either_shutdown(const ListenerHandle& handle) {
  // Tokens are named: wait() refers to its token until it first runs.
  const auto graceful_token = ListenerAccess::graceful(handle);
  const auto forced_token = ListenerAccess::forced(handle);
  auto graceful = graceful_token.wait();
  auto forced = forced_token.wait();
  co_await (std::move(graceful) || std::move(forced));
}

asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> accept_connections(tcp::acceptor& acceptor,
                                         std::shared_ptr<const Handler> handler,
                                         std::shared_ptr<ListenerHandle> handle,
                                         ServeOptions options) {
  const auto executor = acceptor.get_executor();
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (!handle->graceful_requested() && !handle->forced_requested()) {
    auto accept =
        acceptor.async_accept(asio::make_strand(executor), asio::as_tuple(asio::use_awaitable));
    auto stop = either_shutdown(*handle);
    auto outcome = co_await (std::move(accept) || std::move(stop));
    if (outcome.index() == 1) co_return;
    auto [error, socket] = std::get<0>(std::move(outcome));
    if (error) {
      // Out of descriptors and the like: try again shortly.
      pause.expires_after(kAcceptRetryPause);
      auto wait = pause.async_wait(asio::use_awaitable);
      auto stop_waiting = either_shutdown(*handle);
      co_await (std::move(wait) || std::move(stop_waiting));
      continue;
    }
    // Answers and stream chunks go out as soon as they are written.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::optional<asio::ip::address> peer;
    boost::system::error_code peer_error;
    const auto remote = socket.remote_endpoint(peer_error);
    if (!peer_error) peer = remote.address();
    detail::ConnectionCount count(handle);
    const auto connection_executor = socket.get_executor();
    auto connection = detail::serve_connection(std::move(socket), std::move(peer), handler, handle,
                                               options, std::move(count));
    asio::co_spawn(connection_executor, std::move(connection), asio::detached);
  }
}

asio::awaitable<void> wait_for_connections(std::shared_ptr<ListenerHandle> handle) {
  auto& closed = ListenerAccess::connection_closed(*handle);
  while (handle->open_connections() > 0) {
    const auto deadline = ListenerAccess::grace_deadline(*handle);
    if (!deadline || handle->forced_requested()) {
      co_await closed.wait();
      continue;
    }
    if (std::chrono::steady_clock::now() >= *deadline) {
      handle->request_forced_shutdown();
      continue;
    }
    auto one_closed = closed.wait();
    auto expiry = sleep_until(*deadline);
    const auto forced_token = ListenerAccess::forced(*handle);
    auto forced = forced_token.wait();
    co_await (std::move(one_closed) || std::move(expiry) || std::move(forced));
  }
}

asio::awaitable<Result<void>> serve_on_strand(tcp::acceptor acceptor,
                                              std::shared_ptr<const Handler> handler,
                                              std::shared_ptr<ListenerHandle> handle,
                                              ServeOptions options) {
  co_await accept_connections(acceptor, std::move(handler), handle, options);
  boost::system::error_code ignored;
  acceptor.close(ignored);
  co_await wait_for_connections(handle);
  co_return Result<void>();
}

}  // namespace

asio::awaitable<Result<void>> serve_loop(tcp::acceptor acceptor, Handler handler,
                                         std::shared_ptr<ListenerHandle> handle,
                                         ServeOptions options) {
  if (!acceptor.is_open() || !handle) co_return fail("LISTENER_UNAVAILABLE");
  // Raced waits must be cancelled on the coroutine's own strand.
  auto strand = asio::make_strand(acceptor.get_executor());
  auto shared_handler = std::make_shared<const Handler>(std::move(handler));
  auto serving =
      serve_on_strand(std::move(acceptor), std::move(shared_handler), std::move(handle), options);
  co_return co_await asio::co_spawn(strand, std::move(serving), asio::use_awaitable);
}

}  // namespace korvel::base::http

#include "korvel/base/http/server.hpp"

#include <functional>

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korvel/base/async/run_on.hpp"
#include "connection.hpp"
#include "korvel/base/http/tls_server.hpp"
#include "connection_table.hpp"
#include "listener_access.hpp"

namespace korvel::base::http {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using detail::ListenerAccess;

constexpr auto kAcceptRetryPause = std::chrono::milliseconds(50);

asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

// Closing the listening socket ends a pending accept; the accept itself is never raced
// against the tokens (asio 1.81 can free an accept's cancellation handler before its group).
asio::awaitable<void> close_on_shutdown(CancellationToken any_shutdown, CancellationToken loop_done,
                                        std::shared_ptr<tcp::acceptor> acceptor) {
  auto shutdown = any_shutdown.wait();
  auto done = loop_done.wait();
  co_await (std::move(shutdown) || std::move(done));
  boost::system::error_code ignored;
  acceptor->close(ignored);
}

// Waits until accepting one more connection leaves `reserve` descriptors free, closing the
// connection idle longest to get there; false when a shutdown came meanwhile. Only the
// listeners of this process are counted on: a recount near the limit catches the rest.
asio::awaitable<bool> make_room(const ListenerHandle& handle, std::size_t reserve,
                                asio::steady_timer& pause) {
  if (reserve == 0) co_return true;
  auto& table = detail::ConnectionTable::process();
  for (;;) {
    if (handle.graceful_requested() || handle.forced_requested()) co_return false;
    if (table.free_descriptors(2 * reserve + 1) > reserve) co_return true;
    if (table.evict_longest_idle()) co_return true;
    // Every connection is busy: accept again once some have ended.
    pause.expires_after(kAcceptRetryPause);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// Cancels its source when the accept loop ends, however it ends.
struct LoopDone {
  CancellationSource source;
  ~LoopDone() { source.cancel(); }
};

// Makes the task that serves one accepted connection.
using ServeOne = std::function<asio::awaitable<void>(
    tcp::socket, std::optional<asio::ip::address>, detail::ConnectionCount)>;

// Accept failures that say nothing about the listening socket itself: retried after a pause.
bool transient_accept_error(const boost::system::error_code& error) {
  using boost::system::errc::errc_t;
  static constexpr errc_t transient[] = {
      errc_t::too_many_files_open,    errc_t::too_many_files_open_in_system,
      errc_t::connection_aborted,     errc_t::no_buffer_space,
      errc_t::not_enough_memory,      errc_t::protocol_error,
      errc_t::network_down,           errc_t::network_unreachable,
      errc_t::host_unreachable,       errc_t::operation_not_permitted,
      errc_t::interrupted,            errc_t::resource_unavailable_try_again,
      errc_t::no_protocol_option,     errc_t::operation_not_supported,
  };
  for (const auto code : transient)
    if (error == code) return true;
  return error == asio::error::operation_aborted;
}

// Ends with "LISTENER_FAILED" when accepting fails for a reason that retrying cannot mend.
asio::awaitable<Result<void>> accept_connections(std::shared_ptr<tcp::acceptor> acceptor,
                                                 ServeOne serve_one,
                                                 std::shared_ptr<ListenerHandle> handle,
                                                 ServeOptions options) {
  const auto executor = acceptor->get_executor();
  const auto own_executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(own_executor);
  LoopDone loop_done;
  auto watcher =
      close_on_shutdown(ListenerAccess::any_shutdown(*handle), loop_done.source.token(), acceptor);
  asio::co_spawn(own_executor, std::move(watcher), asio::detached);
  while (!handle->graceful_requested() && !handle->forced_requested()) {
    // Room is made only for a connection that is there to take.
    co_await acceptor->async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (handle->graceful_requested() || handle->forced_requested()) co_return Result<void>();
    if (!co_await make_room(*handle, options.descriptor_reserve, pause)) co_return Result<void>();
    const auto place = options.connection_executor
                           ? options.connection_executor()
                           : asio::any_io_executor(asio::make_strand(executor));
    auto [error, socket] =
        co_await acceptor->async_accept(place, asio::as_tuple(asio::use_awaitable));
    if (handle->graceful_requested() || handle->forced_requested()) co_return Result<void>();
    if (error && !transient_accept_error(error)) co_return fail("LISTENER_FAILED");
    if (error) {
      // Out of descriptors and the like: try again shortly.
      if (error == asio::error::no_descriptors ||
          error == boost::system::errc::too_many_files_open_in_system)
        detail::ConnectionTable::process().note_shortage();
      pause.expires_after(kAcceptRetryPause);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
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
    auto connection = serve_one(std::move(socket), std::move(peer), std::move(count));
    asio::co_spawn(connection_executor, std::move(connection), asio::detached);
  }
  co_return Result<void>();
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

asio::awaitable<Result<void>> serve_on_strand(tcp::acceptor acceptor, ServeOne serve_one,
                                              std::shared_ptr<ListenerHandle> handle,
                                              ServeOptions options) {
  auto shared_acceptor = std::make_shared<tcp::acceptor>(std::move(acceptor));
  auto accepted =
      co_await accept_connections(shared_acceptor, std::move(serve_one), handle, options);
  boost::system::error_code ignored;
  shared_acceptor->close(ignored);
  // A failed listener lets its open connections finish as a graceful stop would.
  if (!accepted) handle->request_graceful_shutdown(std::chrono::seconds(2));
  co_await wait_for_connections(handle);
  co_return accepted;
}

asio::awaitable<Result<void>> serve_with(tcp::acceptor acceptor, ServeOne serve_one,
                                         std::shared_ptr<ListenerHandle> handle,
                                         ServeOptions options) {
  if (!acceptor.is_open() || !handle) co_return fail("LISTENER_UNAVAILABLE");
  // Raced waits must be cancelled on the coroutine's own strand.
  auto strand = asio::make_strand(acceptor.get_executor());
  auto serving =
      serve_on_strand(std::move(acceptor), std::move(serve_one), std::move(handle), options);
  co_return co_await run_on(strand, std::move(serving));
}

}  // namespace

asio::awaitable<Result<void>> serve_loop(tcp::acceptor acceptor, Handler handler,
                                         std::shared_ptr<ListenerHandle> handle,
                                         ServeOptions options) {
  auto shared_handler = std::make_shared<const Handler>(std::move(handler));
  ServeOne serve_one = [shared_handler, handle, options](tcp::socket socket,
                                                         std::optional<asio::ip::address> peer,
                                                         detail::ConnectionCount count) {
    return detail::serve_connection(std::move(socket), std::move(peer), shared_handler, handle,
                                    options, std::move(count));
  };
  co_return co_await serve_with(std::move(acceptor), std::move(serve_one), std::move(handle),
                                options);
}

asio::awaitable<Result<void>> serve_tls_loop(tcp::acceptor acceptor, Handler handler,
                                             std::shared_ptr<ListenerHandle> handle,
                                             std::shared_ptr<const TlsContextHolder> contexts,
                                             ServeOptions options) {
  if (!contexts || !contexts->current()) co_return fail("LISTENER_UNAVAILABLE");
  auto shared_handler = std::make_shared<const Handler>(std::move(handler));
  ServeOne serve_one = [shared_handler, handle, contexts, options](
                           tcp::socket socket, std::optional<asio::ip::address> peer,
                           detail::ConnectionCount count) {
    // The configuration in force when the connection came.
    return detail::serve_tls_connection(std::move(socket), std::move(peer), contexts->current(),
                                        shared_handler, handle, options, std::move(count));
  };
  co_return co_await serve_with(std::move(acceptor), std::move(serve_one), std::move(handle),
                                options);
}

}  // namespace korvel::base::http

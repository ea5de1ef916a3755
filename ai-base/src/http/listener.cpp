/*
 * Opens listening sockets, and carries shutdown requests and the count of open connections through
 * a shared ListenerHandle. A graceful request may set a deadline, which the mutex guards and
 * ListenerAccess reads back under the same lock. Each ConnectionCount raises the handle's count
 * while it lives and notifies when it ends.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "connection_table.hpp"
#include "korvel/base/http/server.hpp"
#include "listener_access.hpp"

namespace korvel::base::http {

namespace asio = boost::asio;
using asio::ip::tcp;

void ListenerHandle::request_graceful_shutdown(std::optional<Duration> grace) {
  {
    std::lock_guard lock(mutex_);
    // Once graceful_ is cancelled, a later call stops here, so it cannot move the deadline that
    // waiters may already have read.
    if (graceful_.is_cancelled()) return;
    if (grace) grace_deadline_ = std::chrono::steady_clock::now() + *grace;
  }
  // The deadline is set before the waiters learn of the request.
  graceful_.cancel();
  any_shutdown_.cancel();
}

// Leaves graceful_ and the deadline untouched; waiters on any_shutdown_ wake for this request too.
void ListenerHandle::request_forced_shutdown() {
  forced_.cancel();
  any_shutdown_.cancel();
}

namespace detail {

std::optional<std::chrono::steady_clock::time_point> ListenerAccess::grace_deadline(
    const ListenerHandle& handle) {
  std::lock_guard lock(handle.mutex_);
  return handle.grace_deadline_;
}

ConnectionCount::ConnectionCount(std::shared_ptr<ListenerHandle> handle)
    : handle_(std::move(handle)) {
  ++ListenerAccess::connections(*handle_);
  ConnectionTable::process().opened();
}

ConnectionCount::~ConnectionCount() {
  // A moved-from count holds a null handle, so one connection is not subtracted twice.
  if (!handle_) return;
  ConnectionTable::process().closed();
  --ListenerAccess::connections(*handle_);
  // Notified after the decrement, so a woken waiter that reads the count finds this connection
  // gone.
  ListenerAccess::connection_closed(*handle_).notify();
}

}  // namespace detail

std::expected<tcp::acceptor, ListenerFailure> bind_listener(const asio::any_io_executor& executor,
                                                            const asio::ip::address& address,
                                                            std::uint16_t port) {
  using enum ListenerStep;
  const tcp::endpoint endpoint(address, port);
  const auto protocol = endpoint.protocol();
  // Opened by hand so that close-on-exec is set in the same call, leaving no moment when a child
  // process could inherit the socket.
  const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0)
    return std::unexpected(ListenerFailure{create, {errno, boost::system::system_category()}});
  tcp::acceptor acceptor(executor);
  boost::system::error_code error;
  // From a successful assign on, the acceptor owns fd and closes it; until then it must be closed
  // here.
  acceptor.assign(protocol, fd, error);
  if (error) {
    ::close(fd);
    return std::unexpected(ListenerFailure{create, error});
  }
  // Closes with a separate error code, because `error` is captured by reference and must still
  // hold the step's own failure.
  const auto failed = [&](ListenerStep step) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return std::unexpected(ListenerFailure{step, error});
  };
  if (address.is_v6()) {
    boost::system::error_code ignored;  // a system without the option still serves
    acceptor.set_option(asio::ip::v6_only(true), ignored);
  }
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), error); error)
    return failed(reuse_address);
  if (acceptor.bind(endpoint, error); error) return failed(bind);
  if (acceptor.listen(128, error); error) return failed(listen);
  if (acceptor.non_blocking(true, error); error) return failed(non_blocking);
  return acceptor;
}

}  // namespace korvel::base::http

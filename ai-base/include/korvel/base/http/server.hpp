// Serving one listening socket with HTTP/1.1, and shutting it down.
//
// `serve_loop` owns the listening socket; every accepted connection runs as its own task on
// its own strand and loops read header, handler, write answer while the peer keeps the
// connection alive. The `ListenerHandle` is shared by the owner and the serving tasks: the
// owner asks for a graceful or a forced shutdown, the tasks count their connections.
// Every member of the handle may be called from any thread.
//
// Graceful shutdown: accepting stops at once, connections waiting for their next request
// close at once, answers in progress finish; when the grace period passes, every connection
// still open is closed, streamed answers included. This holds even when the owner aborts the
// serve_loop task after asking: each connection enforces the grace on its own. Forced
// shutdown closes every connection at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "korvel/base/async/cancellation.hpp"
#include "korvel/base/async/notifier.hpp"
#include "korvel/base/error.hpp"
#include "korvel/base/http/message.hpp"

namespace korvel::base::http {

namespace detail {
struct ListenerAccess;
}

class ListenerHandle {
 public:
  using Duration = std::chrono::steady_clock::duration;

  ListenerHandle() = default;
  ListenerHandle(const ListenerHandle&) = delete;
  ListenerHandle& operator=(const ListenerHandle&) = delete;

  // One-way: the first request's grace period holds. Without a grace period the
  // connections are awaited without bound.
  void request_graceful_shutdown(std::optional<Duration> grace = std::nullopt);
  void request_forced_shutdown();

  bool graceful_requested() const { return graceful_.is_cancelled(); }
  bool forced_requested() const { return forced_.is_cancelled(); }
  std::size_t open_connections() const { return connections_.load(); }

 private:
  friend struct detail::ListenerAccess;

  CancellationSource graceful_;
  CancellationSource forced_;
  CancellationSource any_shutdown_;
  mutable std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> grace_deadline_;
  std::atomic<std::size_t> connections_{0};
  Notifier connection_closed_;
};

struct ServeOptions {
  std::uint64_t body_limit = kDefaultBodyLimit;
  // Where each accepted connection runs; a strand of the acceptor's executor when empty.
  // Called on the accepting task.
  std::function<boost::asio::any_io_executor()> connection_executor = {};
};

// Serves `acceptor` (bound, listening) until a shutdown is asked for on `handle` and every
// connection is gone. Accept failures (no free descriptors) pause 50 ms and retry. Ends with
// Error{"LISTENER_UNAVAILABLE"} when the socket is not open; the caller keeps `handle`
// alive through its own reference. Runs its own steps on a strand of the acceptor's executor.
boost::asio::awaitable<Result<void>> serve_loop(boost::asio::ip::tcp::acceptor acceptor,
                                                Handler handler,
                                                std::shared_ptr<ListenerHandle> handle,
                                                ServeOptions options = {});

// The step of bind_listener that failed.
enum class ListenerStep { create, reuse_address, bind, listen, non_blocking };

struct ListenerFailure {
  ListenerStep step;
  boost::system::error_code error;
};

// A listening TCP socket on `address`:`port` (close-on-exec, IPV6_V6ONLY for IPv6 when the
// system allows it, SO_REUSEADDR, backlog 128, non-blocking), registered with `executor`.
// Port 0 takes a free port. On failure the socket is closed and the failed step reported.
std::expected<boost::asio::ip::tcp::acceptor, ListenerFailure> bind_listener(
    const boost::asio::any_io_executor& executor, const boost::asio::ip::address& address,
    std::uint16_t port);

}  // namespace korvel::base::http

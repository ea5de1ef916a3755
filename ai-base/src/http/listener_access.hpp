// What the serving tasks reach inside a ListenerHandle.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "korvel/base/http/server.hpp"

namespace korvel::base::http::detail {

struct ListenerAccess {
  static CancellationToken graceful(const ListenerHandle& handle) {
    return handle.graceful_.token();
  }
  // Cancelled by either request.
  static CancellationToken any_shutdown(const ListenerHandle& handle) {
    return handle.any_shutdown_.token();
  }
  static CancellationToken forced(const ListenerHandle& handle) { return handle.forced_.token(); }
  static std::atomic<std::size_t>& connections(ListenerHandle& handle) {
    return handle.connections_;
  }
  static Notifier& connection_closed(ListenerHandle& handle) { return handle.connection_closed_; }
  static std::optional<std::chrono::steady_clock::time_point> grace_deadline(
      const ListenerHandle& handle);
};

// Counts one open connection on the handle, and its socket in the process's connection table,
// for its lifetime: from the accept until the socket is closed.
class ConnectionCount {
 public:
  explicit ConnectionCount(std::shared_ptr<ListenerHandle> handle);
  ~ConnectionCount();
  ConnectionCount(ConnectionCount&& other) noexcept = default;
  ConnectionCount(const ConnectionCount&) = delete;
  ConnectionCount& operator=(const ConnectionCount&) = delete;
  ConnectionCount& operator=(ConnectionCount&&) = delete;

 private:
  std::shared_ptr<ListenerHandle> handle_;
};

}  // namespace korvel::base::http::detail

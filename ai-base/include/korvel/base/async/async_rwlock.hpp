// A reader-writer lock whose waiters are suspended coroutines: many shared holders or one
// exclusive holder.
//
// Waiters are served in arrival order; a reader that arrives while a writer waits queues
// behind it, so writers never starve, and the readers queued together behind a writer are
// admitted together. Guards release on destruction, on any thread. A waiter cancelled after
// it was admitted but before it resumed passes its admission on. The owner keeps the lock
// alive while tasks wait on it or hold a guard; every member may be called from any thread.
//
// Waits honour asio per-operation cancellation. As for any asio operation, a wait cancelled
// from another thread (say by losing an `a || b` race on a context run by several threads)
// needs its coroutine on a strand; TaskSet tasks are.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "korvel/base/async/release_guard.hpp"

namespace korvel::base {

class AsyncRwLock {
  void release_shared() noexcept;
  void release_exclusive() noexcept;

 public:
  // Shared ownership: released when destroyed or released.
  using SharedGuard = ReleaseGuard<AsyncRwLock, &AsyncRwLock::release_shared>;
  // Exclusive ownership: released when destroyed or released.
  using Guard = ReleaseGuard<AsyncRwLock, &AsyncRwLock::release_exclusive>;

  AsyncRwLock();
  ~AsyncRwLock();
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  // Both honour asio per-operation cancellation (throw operation_aborted, owning nothing).
  boost::asio::awaitable<SharedGuard> lock_shared();
  boost::asio::awaitable<Guard> lock();

  // Succeed only when the lock could be taken at once without passing a waiter.
  std::optional<SharedGuard> try_lock_shared();
  std::optional<Guard> try_lock();

 private:
  struct Core;

  std::unique_ptr<Core> core_;
};

}  // namespace korvel::base

// A mutual-exclusion lock whose waiters are suspended coroutines, so its holder may wait for
// other things while holding it: a Permit of one.
//
// Ownership is handed to waiters in the order they asked (FIFO); `try_lock` never jumps that
// queue. A `Guard` owns the lock and releases it when destroyed or released, on any thread. A
// waiter cancelled after it was handed the lock but before it resumed passes it on. The owner
// keeps the AsyncMutex alive while tasks wait on it or hold a Guard; every member may be
// called from any thread.
//
// Waits honour asio per-operation cancellation. As for any asio operation, a wait cancelled
// from another thread (say by losing an `a || b` race on a context run by several threads)
// needs its coroutine on a strand; TaskSet tasks are.
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "korvel/base/async/permit.hpp"

namespace korvel::base {

class AsyncMutex {
 public:
  using Guard = Permit::Guard;

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Honours asio per-operation cancellation (throws operation_aborted, owning nothing).
  boost::asio::awaitable<Guard> lock();
  // The lock when it is free and nobody queues for it.
  std::optional<Guard> try_lock();

 private:
  Permit permit_{1};
};

}  // namespace korvel::base

// A mutual-exclusion lock whose waiters are suspended coroutines, so its holder may wait for
// other things while holding it.
//
// Ownership is handed to waiters in the order they asked (FIFO); `try_lock` never jumps that
// queue. A `Guard` owns the lock and releases it when destroyed or unlocked, on any thread. A
// waiter cancelled after it was handed the lock but before it resumed passes it on. The owner
// keeps the AsyncMutex alive while tasks wait on it or hold a Guard; every member may be
// called from any thread.
//
// Waits honour asio per-operation cancellation. As for any asio operation, a wait cancelled
// from another thread (say by losing an `a || b` race on a context run by several threads)
// needs its coroutine on a strand; TaskSet tasks are.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace korvel::base {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;  // owns nothing
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&& other) noexcept;
    ~Guard();

    explicit operator bool() const noexcept { return mutex_ != nullptr; }
    // Releases before the end of the scope; a no-op on an empty guard.
    void unlock() noexcept;

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mutex) noexcept : mutex_(mutex) {}
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex();
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Honours asio per-operation cancellation (throws operation_aborted, owning nothing).
  boost::asio::awaitable<Guard> lock();
  // The lock when it is free and nobody queues for it.
  std::optional<Guard> try_lock();

 private:
  struct Core;
  void unlock() noexcept;

  std::unique_ptr<Core> core_;
};

}  // namespace korvel::base

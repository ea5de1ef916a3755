/*
 * Admits coroutines as many readers or one writer, in the order they queue. `lock` and
 * `lock_shared` first try without suspending and, if that fails, hand a waiter to the core, which
 * tries once more under its mutex before queueing it. Releases, cancelled waits and revoked grants
 * lead to `admit_locked`, which updates `readers` and `writer` on a waiter's behalf, so a resumed
 * coroutine only has to make its guard.
 */
#include "korvel/base/async/async_rwlock.hpp"

#include <cstddef>

#include "wait_queue.hpp"

namespace korvel::base {
namespace {

struct RwWaiter : detail::Waiter {
  RwWaiter(detail::WaitHandler h, const boost::asio::any_io_executor& ex, bool exclusive_wait)
      : Waiter(std::move(h), ex), exclusive(exclusive_wait) {}
  bool exclusive;
};

}  // namespace

struct AsyncRwLock::Core : detail::WaitQueue {
  std::size_t readers = 0;
  bool writer = false;

  bool try_acquire_locked(bool exclusive) {
    // Anyone queued waits for a writer (held or ahead of them), so a newcomer may not pass.
    if (writer || !waiters_.empty()) return false;
    if (exclusive) {
      if (readers > 0) return false;
      writer = true;
    } else {
      ++readers;
    }
    return true;
  }

  // Admits waiters from the front: one writer, or every reader up to the next writer.
  void admit_locked(detail::Wakeups& wakeups) {
    // With R1, R2, W, R3 queued and nothing held, this grants R1 and R2 and stops at W because
    // `readers` is 2; once both have released, W is granted and `writer` keeps R3 queued.
    while (!waiters_.empty() && !writer) {
      // The cast holds because `start_acquire` queues only RwWaiters here.
      const bool exclusive = static_cast<RwWaiter&>(*waiters_.front()).exclusive;
      if (exclusive) {
        if (readers > 0) return;
        writer = true;
      } else {
        ++readers;
      }
      wakeups.grant(pop_front_locked());
    }
  }

  void release_locked(bool exclusive, detail::Wakeups& wakeups) {
    if (exclusive)
      writer = false;
    else
      --readers;
    admit_locked(wakeups);
  }

  // A writer that leaves the queue may have been all that held back the readers behind it.
  void removed_locked(detail::Wakeups& wakeups) override { admit_locked(wakeups); }

  void revoked_locked(detail::Waiter& w, detail::Wakeups& wakeups) override {
    // The grant was already counted in `readers` or `writer`, so undoing it is an ordinary
    // release.
    release_locked(static_cast<RwWaiter&>(w).exclusive, wakeups);
  }

  bool try_acquire(bool exclusive) {
    std::lock_guard lock(mutex_);
    return try_acquire_locked(exclusive);
  }

  void release(bool exclusive) {
    detail::Wakeups wakeups;
    std::lock_guard lock(mutex_);
    release_locked(exclusive, wakeups);
  }

  void start_acquire(detail::WaitHandler handler, const boost::asio::any_io_executor& ex,
                     bool exclusive) {
    detail::Wakeups wakeups;
    std::lock_guard lock(mutex_);
    auto w = detail::make_waiter<RwWaiter>(std::move(handler), ex, exclusive);
    // The lock may have been freed since the caller's `try_acquire`; queueing without a second
    // test could leave the waiter with no release to wake it.
    if (try_acquire_locked(exclusive))
      grant_now_locked(w, wakeups);
    else
      enqueue_locked(w);
  }
};

AsyncRwLock::AsyncRwLock() : core_(std::make_unique<Core>()) {}

AsyncRwLock::~AsyncRwLock() = default;

boost::asio::awaitable<AsyncRwLock::SharedGuard> AsyncRwLock::lock_shared() {
  Core* core = core_.get();
  if (!core->try_acquire(false)) co_await detail::async_wait(core, &Core::start_acquire, false);
  co_return SharedGuard(this);
}

boost::asio::awaitable<AsyncRwLock::Guard> AsyncRwLock::lock() {
  Core* core = core_.get();
  // A cancelled wait throws here, so no guard is made for a grant the core has already taken back.
  if (!core->try_acquire(true)) co_await detail::async_wait(core, &Core::start_acquire, true);
  co_return Guard(this);
}

std::optional<AsyncRwLock::SharedGuard> AsyncRwLock::try_lock_shared() {
  if (!core_->try_acquire(false)) return std::nullopt;
  return SharedGuard(this);
}

std::optional<AsyncRwLock::Guard> AsyncRwLock::try_lock() {
  if (!core_->try_acquire(true)) return std::nullopt;
  return Guard(this);
}

void AsyncRwLock::release_shared() noexcept {
  core_->release(false);
}

void AsyncRwLock::release_exclusive() noexcept {
  core_->release(true);
}

}  // namespace korvel::base

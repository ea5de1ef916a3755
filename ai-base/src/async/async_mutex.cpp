#include "korvel/base/async/async_mutex.hpp"

#include "wait_queue.hpp"

namespace korvel::base {

struct AsyncMutex::Core : detail::WaitQueue {
  bool locked = false;

  // Hands the lock to the next waiter, so it stays locked while anyone queues.
  void release_locked(detail::Wakeups& wakeups) {
    if (waiters_.empty())
      locked = false;
    else
      wakeups.grant(pop_front_locked());
  }

  void revoked_locked(detail::Waiter&, detail::Wakeups& wakeups) override {
    release_locked(wakeups);
  }

  void release() {
    detail::Wakeups wakeups;
    std::lock_guard lock(mutex_);
    release_locked(wakeups);
  }

  bool try_lock() {
    std::lock_guard lock(mutex_);
    return !std::exchange(locked, true);
  }

  void start_lock(detail::WaitHandler handler, const boost::asio::any_io_executor& ex) {
    detail::Wakeups wakeups;
    std::lock_guard lock(mutex_);
    auto w = detail::make_waiter(std::move(handler), ex);
    if (!std::exchange(locked, true))
      grant_now_locked(w, wakeups);
    else
      enqueue_locked(w);
  }
};

AsyncMutex::Guard::Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    mutex_ = std::exchange(other.mutex_, nullptr);
  }
  return *this;
}

AsyncMutex::Guard::~Guard() {
  unlock();
}

void AsyncMutex::Guard::unlock() noexcept {
  if (mutex_) std::exchange(mutex_, nullptr)->unlock();
}

AsyncMutex::AsyncMutex() : core_(std::make_unique<Core>()) {}

AsyncMutex::~AsyncMutex() = default;

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  Core* core = core_.get();
  if (core->try_lock()) co_return Guard(this);
  co_await detail::async_wait(core, &Core::start_lock);
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  if (!core_->try_lock()) return std::nullopt;
  return Guard(this);
}

void AsyncMutex::unlock() noexcept {
  core_->release();
}

}  // namespace korvel::base

/*
 * Hands out a counted number of permits to coroutines, queueing those that find none. `acquire`
 * takes one without suspending when it can; otherwise `start_acquire` tests again under the mutex,
 * since a release in between would have raised `available` with nobody queued. A permit released
 * while others wait goes directly to the front waiter.
 */
#include "korvel/base/async/permit.hpp"

#include "wait_queue.hpp"

namespace korvel::base {

struct Permit::Core : detail::WaitQueue {
  explicit Core(std::size_t count) : available(count) {}

  // Waiters only queue while nothing is available.
  std::size_t available;

  void release_locked(detail::Wakeups& wakeups) {
    // With the only permit held and B waiting, a release grants B and leaves `available` at 0, so
    // a newcomer can't take the permit before B resumes.
    if (waiters_.empty())
      ++available;
    else
      wakeups.grant(pop_front_locked());
  }

  void revoked_locked(detail::Waiter&, detail::Wakeups& wakeups) override {
    release_locked(wakeups);
  }

  bool try_take_locked() {
    if (available == 0) return false;
    --available;
    return true;
  }

  bool try_take() {
    std::lock_guard lock(mutex_);
    return try_take_locked();
  }

  void release() {
    detail::Wakeups wakeups;
    std::lock_guard lock(mutex_);
    release_locked(wakeups);
  }

  void start_acquire(detail::WaitHandler handler, const boost::asio::any_io_executor& ex) {
    detail::Wakeups wakeups;
    std::lock_guard lock(mutex_);
    auto w = detail::make_waiter(std::move(handler), ex);
    if (try_take_locked())
      grant_now_locked(w, wakeups);
    else
      enqueue_locked(w);
  }
};

Permit::Permit(std::size_t count) : core_(std::make_unique<Core>(count)) {}

Permit::~Permit() = default;

boost::asio::awaitable<Permit::Guard> Permit::acquire() {
  Core* core = core_.get();
  if (core->try_take()) co_return Guard(this);
  co_await detail::async_wait(core, &Core::start_acquire);
  co_return Guard(this);
}

std::optional<Permit::Guard> Permit::try_acquire() {
  if (!core_->try_take()) return std::nullopt;
  return Guard(this);
}

void Permit::give_back() noexcept {
  core_->release();
}

}  // namespace korvel::base

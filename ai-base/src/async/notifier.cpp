/*
 * Wakes one waiting coroutine per notification, or keeps a notification for the next wait when
 * nobody is queued. `start_wait` tests `pending` again under the mutex, so a notification that
 * arrives after `take_pending` failed is not lost.
 */
#include "korvel/base/async/notifier.hpp"

#include "wait_queue.hpp"

namespace korvel::base {

struct Notifier::Core : detail::WaitQueue {
  bool pending = false;

  void notify_locked(detail::Wakeups& wakeups) {
    // Notifications without a waiter merge: after three in a row, one wait returns at once and the
    // next suspends.
    if (waiters_.empty())
      pending = true;
    else
      wakeups.grant(pop_front_locked());
  }

  void revoked_locked(detail::Waiter&, detail::Wakeups& wakeups) override {
    // The cancelled waiter had used up a notification, so it goes to the next waiter or back to
    // `pending`.
    notify_locked(wakeups);
  }

  void notify() {
    detail::Wakeups wakeups;
    std::lock_guard lock(mutex_);
    notify_locked(wakeups);
  }

  bool take_pending() {
    std::lock_guard lock(mutex_);
    return std::exchange(pending, false);
  }

  void start_wait(detail::WaitHandler handler, const boost::asio::any_io_executor& ex) {
    detail::Wakeups wakeups;
    std::lock_guard lock(mutex_);
    auto w = detail::make_waiter(std::move(handler), ex);
    if (std::exchange(pending, false))
      grant_now_locked(w, wakeups);
    else
      enqueue_locked(w);
  }
};

Notifier::Notifier() : core_(std::make_unique<Core>()) {}

Notifier::~Notifier() = default;

void Notifier::notify() {
  core_->notify();
}

boost::asio::awaitable<void> Notifier::wait() {
  Core* core = core_.get();
  if (core->take_pending()) co_return;
  co_await detail::async_wait(core, &Core::start_wait);
}

}  // namespace korvel::base

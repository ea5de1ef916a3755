#include "korvel/base/async/change_signal.hpp"

#include "wait_queue.hpp"

namespace korvel::base {
namespace detail {

struct ChangeState : WaitQueue {
  std::atomic<std::uint64_t> version{0};

  void announce() {
    Wakeups wakeups;
    std::lock_guard lock(mutex_);
    version.fetch_add(1);
    while (!waiters_.empty())
      wakeups.grant(pop_front_locked());
  }

  // Under the queue's lock, so that an announce cannot slip between the test and the enqueue.
  void start_wait(WaitHandler handler, const boost::asio::any_io_executor& ex, std::uint64_t seen) {
    Wakeups wakeups;
    std::lock_guard lock(mutex_);
    auto w = make_waiter(std::move(handler), ex);
    if (version.load() != seen)
      grant_now_locked(w, wakeups);
    else
      enqueue_locked(w);
  }
};

}  // namespace detail

ChangeSignal::ChangeSignal() : state_(std::make_shared<detail::ChangeState>()) {}

std::uint64_t ChangeSignal::version() const noexcept {
  return state_->version.load();
}

void ChangeSignal::announce() {
  state_->announce();
}

boost::asio::awaitable<void> ChangeSignal::wait_past(std::uint64_t seen) const {
  auto state = state_;  // the frame keeps the state alive, whatever happens to this handle
  if (state->version.load() != seen) co_return;
  co_await detail::async_wait(state.get(), &detail::ChangeState::start_wait, seen);
}

}  // namespace korvel::base

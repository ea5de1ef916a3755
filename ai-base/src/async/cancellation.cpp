/*
 * Broadcasts a one-way cancelled flag to coroutines through state that a source shares with its
 * tokens. `cancel` sets the flag and empties the queue under the mutex that `start_wait` holds for
 * its own test, so a waiter either sees the flag or is queued in time to be woken. `is_cancelled`
 * reads the atomic without locking.
 */
#include "korvel/base/async/cancellation.hpp"

#include "wait_queue.hpp"

namespace korvel::base {
namespace detail {

struct CancellationState : WaitQueue {
  std::atomic<bool> cancelled{false};

  void cancel() {
    Wakeups wakeups;
    std::lock_guard lock(mutex_);
    if (cancelled.exchange(true)) return;
    // Waiters are granted, not aborted, so `wait` returns normally; operation_aborted means that
    // the wait itself was cancelled.
    while (!waiters_.empty())
      wakeups.grant(pop_front_locked());
  }

  void start_wait(WaitHandler handler, const boost::asio::any_io_executor& ex) {
    Wakeups wakeups;
    std::lock_guard lock(mutex_);
    auto w = make_waiter(std::move(handler), ex);
    if (cancelled.load())
      grant_now_locked(w, wakeups);
    else
      enqueue_locked(w);
  }
};

}  // namespace detail

CancellationToken::CancellationToken(std::shared_ptr<detail::CancellationState> state)
    : state_(std::move(state)) {}

bool CancellationToken::is_cancelled() const noexcept {
  return state_->cancelled.load();
}

boost::asio::awaitable<void> CancellationToken::wait() const {
  auto state = state_;  // the frame keeps the state alive, whatever happens to this token
  if (state->cancelled.load()) co_return;
  co_await detail::async_wait(state.get(), &detail::CancellationState::start_wait);
}

CancellationSource::CancellationSource() : state_(std::make_shared<detail::CancellationState>()) {}

void CancellationSource::cancel() {
  state_->cancel();
}

bool CancellationSource::is_cancelled() const noexcept {
  return state_->cancelled.load();
}

CancellationToken CancellationSource::token() const {
  return CancellationToken(state_);
}

}  // namespace korvel::base

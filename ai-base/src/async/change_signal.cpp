#include "korvel/base/async/change_signal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include "korvel/base/clock.hpp"
#include "wait_queue.hpp"

namespace korvel::base {
namespace detail {

// A wait that its own timer ends. The timer lives on the waiter's executor and is cancelled
// there when the waiter resumes, so a wait that a change ended leaves no timer behind.
struct TimedWaiter final : Waiter {
  TimedWaiter(WaitHandler h, const boost::asio::any_io_executor& ex,
              std::chrono::steady_clock::time_point deadline, bool* expired)
      : Waiter(std::move(h), ex), timer(ex, deadline), expired(expired) {}

  void before_resume() override { timer.cancel(); }

  boost::asio::steady_timer timer;
  // In the waiting coroutine's frame: written only while the waiter is queued, that is while
  // the coroutine is still suspended.
  bool* expired;
};

struct ChangeState : WaitQueue, std::enable_shared_from_this<ChangeState> {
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

  void start_timed_wait(WaitHandler handler, const boost::asio::any_io_executor& ex,
                        std::uint64_t seen, std::chrono::steady_clock::time_point deadline,
                        bool* expired) {
    Wakeups wakeups;
    std::lock_guard lock(mutex_);
    if (version.load() != seen) {
      grant_now_locked(make_waiter(std::move(handler), ex), wakeups);
      return;
    }
    auto w = make_waiter<TimedWaiter>(std::move(handler), ex, deadline, expired);
    enqueue_locked(w);
    // Weak both ways: a queued waiter's timer must not keep it or this state alive.
    w->timer.async_wait([state = weak_from_this(), waiter = std::weak_ptr<TimedWaiter>(w)](
                            const boost::system::error_code& error) {
      if (error) return;
      auto core = state.lock();
      auto held = waiter.lock();
      if (core && held) core->expire(held);
    });
  }

  void expire(const std::shared_ptr<TimedWaiter>& w) {
    Wakeups wakeups;
    std::lock_guard lock(mutex_);
    if (w->state.load() != Waiter::State::queued) return;
    *w->expired = true;
    waiters_.erase(w->position);
    wakeups.abort(w);
  }
};

namespace {

auto async_timed_wait(ChangeState* state, std::uint64_t seen,
                      std::chrono::steady_clock::time_point deadline, bool* expired) {
  using Token = boost::asio::as_tuple_t<boost::asio::use_awaitable_t<>>;
  Token token(boost::asio::use_awaitable);
  return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
      [state, seen, deadline, expired](auto handler) {
        boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler);
        state->start_timed_wait(WaitHandler(std::move(handler)), ex, seen, deadline, expired);
      },
      token);
}

}  // namespace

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

boost::asio::awaitable<bool> ChangeSignal::wait_past_until(
    std::uint64_t seen, const Clock& clock, std::chrono::steady_clock::time_point deadline) const {
  using namespace boost::asio::experimental::awaitable_operators;
  auto state = state_;
  if (state->version.load() != seen) co_return true;
  if (clock.monotonic_now() >= deadline) co_return false;
  if (dynamic_cast<const SystemClock*>(&clock) == nullptr) {
    // Another clock (a test's) sleeps its own way: the two waits race.
    auto woken = co_await (wait_past(seen) || clock.wait_until(deadline));
    co_return woken.index() == 0;
  }
  bool expired = false;
  const auto [error] = co_await detail::async_timed_wait(state.get(), seen, deadline, &expired);
  if (!error) co_return true;
  if (expired) co_return false;
  throw boost::system::system_error(error);
}

}  // namespace korvel::base

/*
 * Provides two time sources behind one interface: SystemClock reads the standard clocks and sleeps
 * on Asio timers, while ManualClock stands still until it is told to move. Relative waits become
 * absolute steady-clock deadlines and go through the deadline versions. A ManualClock sleep that
 * is not yet due is queued in its Core as a Sleeper, and advance() grants the ones whose deadline
 * has been reached. One mutex guards the manual times and the queue, so a sleep started on one
 * thread cannot slip past an advance on another.
 */
#include "korvel/base/clock.hpp"

#include <algorithm>
#include <condition_variable>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "async/wait_queue.hpp"

namespace korvel::base {

namespace {

// Saturates: a caller may ask to sleep "forever".
std::chrono::steady_clock::time_point deadline_after(const Clock& clock,
                                                     std::chrono::steady_clock::duration duration) {
  using time_point = std::chrono::steady_clock::time_point;
  const auto now = clock.monotonic_now();
  // The test subtracts first because now + duration could overflow. With duration::max() and a
  // positive now, the room left is smaller than the duration, so the deadline becomes
  // time_point::max().
  return duration > time_point::max() - now ? time_point::max() : now + duration;
}

}  // namespace

// Not a coroutine itself, so the deadline is fixed when this is called; time that passes before
// the result is awaited counts towards the sleep.
boost::asio::awaitable<void> Clock::sleep_for(std::chrono::steady_clock::duration duration) const {
  return sleep_until(deadline_after(*this, duration));
}

boost::asio::awaitable<bool> Clock::wait_until(
    std::chrono::steady_clock::time_point deadline) const {
  try {
    co_await sleep_until(deadline);
  } catch (const boost::system::system_error& error) {
    // Only cancellation turns into false; any other error still reaches the caller as an
    // exception.
    if (error.code() != boost::asio::error::operation_aborted) throw;
    co_return false;
  }
  co_return true;
}

boost::asio::awaitable<bool> Clock::wait_for(std::chrono::steady_clock::duration duration) const {
  return wait_until(deadline_after(*this, duration));
}

std::uint64_t unix_now(const Clock& clock) {
  const auto since_epoch = clock.wall_now().time_since_epoch();
  // A wall clock set before 1970 would wrap to a huge unsigned value, so it reads as 0. Otherwise
  // fractions are dropped: 1.9 s gives 1.
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

const SystemClock& SystemClock::instance() {
  static const SystemClock clock;
  return clock;
}

std::chrono::system_clock::time_point SystemClock::wall_now() const {
  return std::chrono::system_clock::now();
}

std::chrono::steady_clock::time_point SystemClock::monotonic_now() const {
  return std::chrono::steady_clock::now();
}

boost::asio::awaitable<void> SystemClock::sleep_until(
    std::chrono::steady_clock::time_point deadline) const {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

boost::asio::awaitable<bool> SystemClock::wait_until(
    std::chrono::steady_clock::time_point deadline) const {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  // as_tuple hands the error back as a value, so a cancelled wait returns false without the throw
  // and catch that Clock::wait_until goes through.
  const auto [error] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (error && error != boost::asio::error::operation_aborted)
    throw boost::system::system_error(error);
  co_return !error;
}

namespace {

struct Sleeper : detail::Waiter {
  Sleeper(detail::WaitHandler h, const boost::asio::any_io_executor& ex,
          std::chrono::steady_clock::time_point until)
      : Waiter(std::move(h), ex), deadline(until) {}
  std::chrono::steady_clock::time_point deadline;
};

}  // namespace

struct ManualClock::Core : detail::WaitQueue {
  Core(std::chrono::system_clock::time_point w, std::chrono::steady_clock::time_point m)
      : wall(w), monotonic(m) {}

  // Both times are read and written under mutex_, the lock that also covers waiters_.
  std::chrono::system_clock::time_point wall;
  std::chrono::steady_clock::time_point monotonic;
  // Told of every change in the number of pending waits.
  std::condition_variable sleepers_changed;

  std::chrono::system_clock::time_point wall_now() {
    std::lock_guard lock(mutex_);
    return wall;
  }

  std::chrono::steady_clock::time_point monotonic_now() {
    std::lock_guard lock(mutex_);
    return monotonic;
  }

  std::size_t sleepers() {
    std::lock_guard lock(mutex_);
    return waiters_.size();
  }

  bool wait_for_sleepers(std::size_t count, std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mutex_);
    // Waits for exactly count sleepers, not at least that many. The limit runs in real time, not
    // in this clock's time, and the result is false if the count still differs when it expires.
    return sleepers_changed.wait_for(lock, limit, [&] { return waiters_.size() == count; });
  }

  // A sleeper cancelled while it waited.
  void removed_locked(detail::Wakeups&) override { sleepers_changed.notify_all(); }

  // Moves the wall time alone: deadlines are monotonic, so no sleeper wakes.
  void set_wall(std::chrono::system_clock::time_point w) {
    std::lock_guard lock(mutex_);
    wall = w;
  }

  void advance(std::chrono::steady_clock::duration duration) {
    // Monotonic time must not run backwards, so a negative step counts as zero.
    duration = std::max(duration, std::chrono::steady_clock::duration::zero());
    // Declared before the lock and therefore destroyed after it, so whatever its destructor does
    // runs with the mutex free. Keep this order here and in start_sleep.
    detail::Wakeups wakeups;
    std::lock_guard lock(mutex_);
    wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
    monotonic += duration;
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      // The cast relies on start_sleep queuing nothing but Sleepers. With monotonic moved from 10
      // s to 15 s, deadlines of 12 s and 15 s are granted and one of 20 s stays queued.
      if (static_cast<Sleeper&>(**it).deadline <= monotonic) {
        wakeups.grant(*it);
        it = waiters_.erase(it);
      } else {
        ++it;
      }
    }
    sleepers_changed.notify_all();
  }

  void start_sleep(detail::WaitHandler handler, const boost::asio::any_io_executor& ex,
                   std::chrono::steady_clock::time_point deadline) {
    detail::Wakeups wakeups;
    std::lock_guard lock(mutex_);
    auto w = detail::make_waiter<Sleeper>(std::move(handler), ex, deadline);
    // Checked again under the lock, because advance() may have run since ManualClock::sleep_until
    // looked; queued now, such a sleeper would wait for a further advance.
    if (deadline <= monotonic) {
      grant_now_locked(w, wakeups);
    } else {
      enqueue_locked(w);
      sleepers_changed.notify_all();
    }
  }
};

ManualClock::ManualClock(std::chrono::system_clock::time_point wall,
                         std::chrono::steady_clock::time_point monotonic)
    : core_(std::make_unique<Core>(wall, monotonic)) {}

// Defined here because deleting the Core needs its complete type.
ManualClock::~ManualClock() = default;

std::chrono::system_clock::time_point ManualClock::wall_now() const {
  return core_->wall_now();
}

std::chrono::steady_clock::time_point ManualClock::monotonic_now() const {
  return core_->monotonic_now();
}

boost::asio::awaitable<void> ManualClock::sleep_until(
    std::chrono::steady_clock::time_point deadline) const {
  Core* core = core_.get();
  // A deadline already reached completes without queuing anything, so sleepers() does not count
  // it.
  if (deadline <= core->monotonic_now()) co_return;
  co_await detail::async_wait(core, &Core::start_sleep, deadline);
}

void ManualClock::set_wall(std::chrono::system_clock::time_point wall) {
  core_->set_wall(wall);
}

void ManualClock::advance(std::chrono::steady_clock::duration duration) {
  core_->advance(duration);
}

std::size_t ManualClock::sleepers() const {
  return core_->sleepers();
}

bool ManualClock::wait_for_sleepers(std::size_t count,
                                    std::chrono::steady_clock::duration limit) const {
  return core_->wait_for_sleepers(count, limit);
}

}  // namespace korvel::base

// Injectable time: the wall clock, the monotonic clock and sleeping on the monotonic clock.
//
// Code that reads or waits on time takes a `const Clock&`: the server passes
// `SystemClock::instance()`, tests pass a `ManualClock` and move its time by hand, so
// nothing sleeps in a test. Every member of both clocks may be called from any thread; the
// caller keeps a clock alive while tasks sleep on it.
//
// Waits honour asio per-operation cancellation. As for any asio operation, a wait cancelled
// from another thread (say by losing an `a || b` race on a context run by several threads)
// needs its coroutine on a strand; TaskSet tasks are.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace korvel::base {

class Clock {
 public:
  virtual ~Clock() = default;

  virtual std::chrono::system_clock::time_point wall_now() const = 0;
  virtual std::chrono::steady_clock::time_point monotonic_now() const = 0;
  // Completes once monotonic_now() has reached `deadline`. Honours asio per-operation
  // cancellation (throws operation_aborted).
  virtual boost::asio::awaitable<void> sleep_until(
      std::chrono::steady_clock::time_point deadline) const = 0;
  boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) const;
  // sleep_until that reports a cancellation instead of throwing it: true once the time has
  // passed, false when the wait was cancelled. For callers that go on either way, and for the
  // timer that loses most races it is in (an exception per lost race is not cheap).
  virtual boost::asio::awaitable<bool> wait_until(
      std::chrono::steady_clock::time_point deadline) const;
  boost::asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration duration) const;
};

// Whole seconds since 1970-01-01 00:00 UTC on the wall clock; 0 while the clock reads earlier.
std::uint64_t unix_now(const Clock& clock);

class SystemClock final : public Clock {
 public:
  // The process-wide instance.
  static const SystemClock& instance();

  std::chrono::system_clock::time_point wall_now() const override;
  std::chrono::steady_clock::time_point monotonic_now() const override;
  // Sleeps on an asio timer of the calling coroutine's executor.
  boost::asio::awaitable<void> sleep_until(
      std::chrono::steady_clock::time_point deadline) const override;
  boost::asio::awaitable<bool> wait_until(
      std::chrono::steady_clock::time_point deadline) const override;
};

// A clock for tests: time stands still until set or advanced. Advancing wakes, through their
// own executors, every sleeper whose deadline has been reached.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point wall = {},
                       std::chrono::steady_clock::time_point monotonic = {});
  ~ManualClock() override;

  std::chrono::system_clock::time_point wall_now() const override;
  std::chrono::steady_clock::time_point monotonic_now() const override;
  boost::asio::awaitable<void> sleep_until(
      std::chrono::steady_clock::time_point deadline) const override;

  // Moves the wall clock only (either way), as when the system time is set.
  void set_wall(std::chrono::system_clock::time_point wall);
  // Moves both clocks forward by `duration` (a negative one counts as zero).
  void advance(std::chrono::steady_clock::duration duration);
  // How many waits are pending: lets a test tell that a task has gone back to sleep.
  std::size_t sleepers() const;
  // Blocks the calling thread until exactly `count` waits are pending, for a test whose tasks
  // run on other threads; false if `limit` of real time passes first (the limit only ends a
  // test that would hang).
  bool wait_for_sleepers(std::size_t count, std::chrono::steady_clock::duration limit =
                                                std::chrono::seconds(60)) const;

 private:
  struct Core;
  std::unique_ptr<Core> core_;
};

}  // namespace korvel::base

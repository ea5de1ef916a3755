/*
 * Drives the manual and the system clock through coroutine tasks and checks what time each reports
 * and when its sleepers end. Small coroutines take a clock and references to results, sleep, and
 * write down how the sleep ended. The tests spawn them on an io_context, let them reach their
 * sleep, then move time or cancel, and read the results once the tasks are done. That order
 * matters: a relative sleep fixes its deadline when its coroutine runs, so time moved too early
 * pushes the deadline out as well.
 */
#include "korvel/base/clock.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>

#include "async_test_support.hpp"
#include "korvel/base/async/cancellation.hpp"

namespace korvel::base {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using Names = std::vector<std::string>;

// The deadline is read before the sleep, so the check after it proves that the clock had reached
// it. The clock and the list are held by reference and must outlive the task, while the name is
// the coroutine's own copy.
asio::awaitable<void> sleep_and_record(const Clock& clock, std::chrono::steady_clock::duration d,
                                       Names& woken, std::string name) {
  const auto deadline = clock.monotonic_now() + d;
  co_await clock.sleep_for(d);
  EXPECT_GE(clock.monotonic_now(), deadline) << name;
  woken.push_back(name);
}

TEST(ManualClockTest, SleepersWakeExactlyWhenTimeReachesTheirDeadlines) {
  asio::io_context io;
  ManualClock clock;
  Names woken;
  testing::spawn(io, sleep_and_record(clock, 10s, woken, "a"));
  testing::spawn(io, sleep_and_record(clock, 20s, woken, "b"));
  testing::spawn(io, sleep_and_record(clock, 20s, woken, "c"));
  testing::spawn(io, sleep_and_record(clock, 35s, woken, "d"));
  testing::spawn(io, sleep_and_record(clock, 0s, woken, "now"));
  testing::spawn(io, sleep_and_record(clock, -5s, woken, "past"));
  struct Step {
    std::chrono::milliseconds advance;
    Names woken;
  };
  // Advances add up. The 0 ms step lets the tasks start at the initial time, 9999 ms stops just
  // short of "a", and one more makes 10 s. "b" and "c" share 20 s and wake in the order they were
  // spawned. The negative step must wake nobody, and 100 s jumps well past the 35 s of "d".
  const Step steps[] = {
      {0ms, {"now", "past"}},
      {9999ms, {"now", "past"}},
      {1ms, {"now", "past", "a"}},
      {9999ms, {"now", "past", "a"}},
      {1ms, {"now", "past", "a", "b", "c"}},
      {-1000ms, {"now", "past", "a", "b", "c"}},
      {100s, {"now", "past", "a", "b", "c", "d"}},
  };
  for (const auto& step : steps) {
    clock.advance(step.advance);
    testing::run_ready(io);
    EXPECT_EQ(woken, step.woken) << "after advancing " << step.advance.count() << " ms";
  }
  // An io_context stops when it runs out of work, so a sleeper still pending would keep this
  // false.
  EXPECT_TRUE(io.stopped()) << "no sleeper left";
}

TEST(ManualClockTest, WallAndMonotonicTimeMoveAsTold) {
  const auto wall = std::chrono::system_clock::time_point(1700000000s);
  const auto mono = std::chrono::steady_clock::time_point(5h);
  ManualClock clock(wall, mono);
  EXPECT_EQ(clock.wall_now(), wall);
  EXPECT_EQ(clock.monotonic_now(), mono);
  clock.advance(1500ms);
  EXPECT_EQ(clock.wall_now(), wall + 1500ms);
  EXPECT_EQ(clock.monotonic_now(), mono + 1500ms);
  // Only the wall time moves here; the monotonic reading, which deadlines are measured by, keeps
  // its value.
  clock.set_wall(wall - 1h);  // the system time was set back
  EXPECT_EQ(clock.wall_now(), wall - 1h);
  EXPECT_EQ(clock.monotonic_now(), mono + 1500ms);
  clock.advance(-1s);
  EXPECT_EQ(clock.monotonic_now(), mono + 1500ms) << "monotonic time never goes back";
}

TEST(ClockTest, UnixNowCountsWholeSecondsAndZeroBeforeTheEpoch) {
  using std::chrono::system_clock;
  struct Case {
    system_clock::time_point wall;
    std::uint64_t expected;
  };
  // Fractions are dropped, so 1999 ms gives 1. The result is unsigned, so times before the epoch
  // need a floor of 0: a plain cast of -10 s would wrap to a huge number.
  const Case cases[] = {
      {system_clock::time_point(0s), 0},
      {system_clock::time_point(1999ms), 1},
      {system_clock::time_point(1700000000s), 1700000000},
      {system_clock::time_point(-500ms), 0},
      {system_clock::time_point(-10s), 0},
  };
  for (const auto& c : cases) {
    ManualClock clock(c.wall);
    EXPECT_EQ(unix_now(clock), c.expected) << c.wall.time_since_epoch().count();
  }
}

asio::awaitable<void> sleep_or_cancel(const Clock& clock, std::chrono::steady_clock::duration d,
                                      CancellationToken token, std::size_t& winner) {
  // The first side to finish wins and the other is cancelled. The operator resumes only after both
  // have ended, so a written winner also means that the losing wait is gone. Index 0 stands for
  // the sleep and 1 for the token.
  auto outcome = co_await (clock.sleep_for(d) || token.wait());
  winner = outcome.index();
}

TEST(ManualClockTest, ACancelledSleeperLeavesTheClock) {
  asio::io_context io;
  ManualClock clock;
  CancellationSource source;
  // 9 is no valid index, so a task that never finished can't be taken for either outcome.
  std::size_t winner = 9;
  testing::spawn(io, sleep_or_cancel(clock, 1h, source.token(), winner));
  testing::run_ready(io);
  source.cancel();
  testing::run_ready(io);
  EXPECT_EQ(winner, 1u);
  EXPECT_TRUE(io.stopped()) << "the sleeper no longer keeps the context busy";
  // Time passes the cancelled deadline, which must not wake a sleeper that has already left.
  clock.advance(2h);
  testing::run_ready(io);
}

// The test thread waits for tasks on another thread to come to sleep and to leave, woken by
// time or cancelled.
TEST(ManualClockTest, AWaitForSleepersSeesThemComeAndGoOnAnotherThread) {
  asio::io_context io;
  // The guard keeps run() from returning on the other thread while no task is pending.
  auto work = asio::make_work_guard(io);
  ManualClock clock;
  CancellationSource source;
  Names woken;
  std::size_t winner = 9;
  EXPECT_TRUE(clock.wait_for_sleepers(0, 0s));
  EXPECT_FALSE(clock.wait_for_sleepers(1, 0s)) << "the limit ends the wait";
  std::thread runner([&] { io.run(); });
  testing::spawn(io, sleep_and_record(clock, 10s, woken, "a"));
  testing::spawn(io, sleep_or_cancel(clock, 1h, source.token(), winner));
  // Both tasks must be asleep before time moves. If "a" started after the advance, its deadline
  // would be 20 s and nothing would wake it.
  EXPECT_TRUE(clock.wait_for_sleepers(2));
  clock.advance(10s);
  EXPECT_TRUE(clock.wait_for_sleepers(1));
  // The cancellation is posted so that it runs on the context's thread, where the task waits for
  // the token.
  asio::post(io, [&] { source.cancel(); });
  EXPECT_TRUE(clock.wait_for_sleepers(0));
  // Without the guard run() can return, and the join makes the plain variables written on that
  // thread readable here.
  work.reset();
  runner.join();
  EXPECT_EQ(woken, Names{"a"});
  EXPECT_EQ(winner, 1u);
}

asio::awaitable<void> sleep_until_and_count(ManualClock& clock, bool advance_first,
                                            std::chrono::steady_clock::time_point deadline,
                                            std::atomic<int>& woken, std::atomic<int>& early) {
  // Advancing comes before sleeping. Otherwise the tasks that move time could all be asleep with
  // nobody left to wake them.
  if (advance_first) clock.advance(1ms);
  co_await clock.sleep_until(deadline);
  if (clock.monotonic_now() < deadline) ++early;
  ++woken;
}

// Sleepers register on eight threads while some of them move time forward.
TEST(ManualClockTest, SleepersOnManyThreadsWakeWhileTimeMoves) {
  testing::ThreadedContext ctx(8);
  const auto start = std::chrono::steady_clock::time_point(1h);
  ManualClock clock({}, start);
  std::atomic<int> woken{0};
  std::atomic<int> early{0};
  constexpr int sleepers = 2000;
  constexpr int steps = 100;  // one sleeper in twenty advances the clock by 1 ms
  for (int i = 0; i < sleepers; ++i) {
    // Deadlines lie 1 to 100 ms after the start, and every twentieth task adds 1 ms, which makes
    // 2000 / 20 = 100 ms in all. The last advance therefore reaches the latest deadline and no
    // sleeper is left behind.
    const auto deadline = start + std::chrono::milliseconds(1 + i % steps);
    testing::spawn(ctx.executor(), sleep_until_and_count(clock, i % (sleepers / steps) == 0,
                                                         deadline, woken, early));
  }
  ASSERT_TRUE(ctx.run());
  EXPECT_EQ(clock.monotonic_now(), start + std::chrono::milliseconds(steps));
  EXPECT_EQ(woken.load(), sleepers);
  EXPECT_EQ(early.load(), 0);
}

asio::awaitable<void> real_sleep(std::chrono::steady_clock::duration d,
                                 std::chrono::steady_clock::duration& slept) {
  const auto& clock = SystemClock::instance();
  const auto before = clock.monotonic_now();
  co_await clock.sleep_for(d);
  slept = clock.monotonic_now() - before;
}

TEST(SystemClockTest, ReadsTheSystemClocksAndSleepsOnATimer) {
  const auto& clock = SystemClock::instance();
  EXPECT_EQ(&clock, &SystemClock::instance());
  EXPECT_LT(std::chrono::abs(clock.wall_now() - std::chrono::system_clock::now()), 5s);
  EXPECT_LT(std::chrono::abs(clock.monotonic_now() - std::chrono::steady_clock::now()), 5s);
  const auto seconds =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  // The subtraction is unsigned, so adding 1 accepts a difference of -1, 0 or 1: -1 wraps round to
  // 0, while -2 stays huge and fails.
  EXPECT_LE(unix_now(clock) - seconds + 1, 2u);

  asio::io_context io;
  std::chrono::steady_clock::duration slept{};
  testing::spawn(io, real_sleep(5ms, slept));
  CancellationSource source;
  std::size_t winner = 9;
  testing::spawn(io, sleep_or_cancel(clock, 1h, source.token(), winner));
  // Both sleeps begin here, so the token is already being waited for when it is cancelled.
  testing::run_ready(io);
  source.cancel();
  io.run();
  EXPECT_GE(slept, 5ms);
  EXPECT_EQ(winner, 1u) << "an hour-long sleep gave way to the cancellation";
}

// Waits that report their end: true once the time has come, false (not an exception) when the
// wait was cancelled, on both clocks.
TEST(ClockTest, WaitsReportTheirEndWithoutThrowing) {
  ManualClock manual;
  const Clock* clocks[] = {&manual, &SystemClock::instance()};
  for (const Clock* clock : clocks) {
    SCOPED_TRACE(clock == &manual ? "manual" : "system");
    asio::io_context io;
    std::vector<std::string> reports;
    // The name is captured by copy because the handler runs after this lambda has returned. An
    // exception is reported ahead of the bool, which has no meaning then.
    const auto report = [&](std::string name) {
      return [&reports, name](std::exception_ptr failure, bool passed) {
        reports.push_back(name + (failure ? " threw" : passed ? " passed" : " cancelled"));
      };
    };
    asio::co_spawn(io, clock->wait_for(2ms), report("short"));
    asio::cancellation_signal cancel;
    asio::co_spawn(io, clock->wait_for(1h),
                   asio::bind_cancellation_slot(cancel.slot(), report("long")));
    // The short wait must fix its deadline before the advance, and the long one must be suspended
    // before the signal is emitted.
    testing::run_ready(io);
    // This ends the short wait only in the manual round; in the system round run() waits out the
    // real 2 ms.
    manual.advance(2ms);
    cancel.emit(asio::cancellation_type::terminal);
    io.run();
    // The two waits may end in either order, depending on the clock, so the reports are sorted
    // before comparing.
    std::ranges::sort(reports);
    EXPECT_EQ(reports, (std::vector<std::string>{"long cancelled", "short passed"}));
  }
}

}  // namespace
}  // namespace korvel::base

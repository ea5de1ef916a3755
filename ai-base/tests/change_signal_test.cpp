#include "korvel/base/async/change_signal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "async_test_support.hpp"
#include "korvel/base/clock.hpp"

namespace korvel::base {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Names = std::vector<std::string>;

asio::awaitable<void> wait_and_record(ChangeSignal signal, std::uint64_t seen, Names& woken,
                                      std::string name) {
  try {
    co_await signal.wait_past(seen);
    woken.push_back(name);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
    woken.push_back(name + " aborted");
  }
}

// One announce wakes every waiter at once; a waiter that names an older count does not wait
// at all; one cancelled leaves the others waiting; copies share one count.
TEST(ChangeSignalTest, AnnounceWakesEveryWaiterAndAnOldCountDoesNotWait) {
  asio::io_context io;
  ChangeSignal signal;
  EXPECT_EQ(signal.version(), 0u);
  Names woken;
  asio::cancellation_signal cancel_c;
  testing::spawn(io, wait_and_record(signal, 0, woken, "a"));
  testing::spawn(io, wait_and_record(signal, 0, woken, "b"));
  asio::co_spawn(io, wait_and_record(signal, 0, woken, "c"),
                 asio::bind_cancellation_slot(cancel_c.slot(), testing::fail_on_exception));
  testing::run_ready(io);
  EXPECT_TRUE(woken.empty());
  asio::post(io, [&] { cancel_c.emit(asio::cancellation_type::terminal); });
  testing::run_ready(io);
  EXPECT_EQ(woken, (Names{"c aborted"}));

  ChangeSignal copy = signal;
  copy.announce();
  EXPECT_EQ(signal.version(), 1u);
  testing::run_ready(io);
  EXPECT_EQ(woken, (Names{"c aborted", "a", "b"}));

  // A change announced before the wait began is not missed.
  testing::spawn(io, wait_and_record(signal, 0, woken, "late"));
  testing::run_ready(io);
  EXPECT_EQ(woken.back(), "late");
  testing::spawn(io, wait_and_record(signal, 1, woken, "current"));
  testing::run_ready(io);
  EXPECT_EQ(woken.back(), "late");
  signal.announce();
  testing::run_ready(io);
  EXPECT_EQ(woken.back(), "current");
}

// Followers read a shared value and the count under one lock, as a stream reads its job, then
// wait past the count they saw, while others give up their waits at random moments (losing a
// race to a timer, or at a deadline of their own wait). Every follower must see the last
// value: one lost wake-up leaves a follower waiting for ever.
TEST(ChangeSignalTest, FollowersNeverMissTheLastChange) {
  testing::ThreadedContext ctx(8);
  testing::Strands strands(ctx.io(), 16);
  ChangeSignal signal;
  std::mutex mutex;
  int value = 0;
  constexpr int changes = 2000;
  constexpr int followers = 24;
  std::atomic<int> caught_up{0};

  auto producer = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < changes; ++i) {
      {
        std::lock_guard lock(mutex);
        ++value;
      }
      signal.announce();
      if (i % 16 == 0) co_await testing::yield();
    }
  };
  enum class Patience { patient, racing, deadline };
  auto follower = [&](Patience patience) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      std::uint64_t seen = 0;
      {
        std::lock_guard lock(mutex);
        if (value == changes) break;
        seen = signal.version();
      }
      if (patience == Patience::racing) {
        timer.expires_after(testing::random_delay(50));
        co_await (signal.wait_past(seen) || timer.async_wait(asio::use_awaitable));
      } else if (patience == Patience::deadline) {
        const auto& clock = SystemClock::instance();
        (void)co_await signal.wait_past_until(seen, clock,
                                              clock.monotonic_now() + testing::random_delay(50));
      } else {
        co_await signal.wait_past(seen);
      }
    }
    ++caught_up;
  };
  for (int i = 0; i < followers; ++i)
    testing::spawn(strands.next(), follower(static_cast<Patience>(i % 3)));
  testing::spawn(strands.next(), producer());
  EXPECT_TRUE(ctx.run()) << caught_up << " of " << followers << " followers caught up";
  EXPECT_EQ(caught_up, followers);
}

// A wait with a deadline on the system clock, one case per way it ends: a change already
// made, a deadline already past, a change while it waits, the deadline, a cancellation. Every
// way leaves nothing behind on the context (no timer still armed: the context then runs out
// of work), so a stream that waits per token does not pile up timers until their deadlines.
TEST(ChangeSignalTest, WaitWithADeadlineEndsOneWayAndLeavesNoTimer) {
  using namespace std::chrono_literals;
  enum class Then { nothing, announce, cancel };
  struct Case {
    const char* name;
    std::uint64_t seen;  // the signal stands at 1
    std::chrono::milliseconds deadline;
    Then then;
    std::optional<bool> result;  // none: cancelled
  };
  const Case cases[] = {
      {"changed before the wait", 0, 1h, Then::nothing, true},
      {"deadline already past", 1, -1ms, Then::nothing, false},
      {"a change while it waits", 1, 1h, Then::announce, true},
      {"the deadline comes first", 1, 20ms, Then::nothing, false},
      {"cancelled while it waits", 1, 1h, Then::cancel, std::nullopt},
  };
  const Clock& clock = SystemClock::instance();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    ChangeSignal signal;
    signal.announce();
    bool done = false;
    std::optional<bool> result;
    asio::cancellation_signal cancel;
    auto waiting = [&]() -> asio::awaitable<void> {
      try {
        result = co_await signal.wait_past_until(c.seen, clock, clock.monotonic_now() + c.deadline);
      } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
      }
      done = true;
    };
    asio::co_spawn(io, waiting(),
                   asio::bind_cancellation_slot(cancel.slot(), testing::fail_on_exception));
    testing::run_ready(io);
    if (c.then == Then::announce) {
      EXPECT_FALSE(done);
      signal.announce();
    } else if (c.then == Then::cancel) {
      EXPECT_FALSE(done);
      cancel.emit(asio::cancellation_type::terminal);
    }
    // Returns once nothing is left: at once unless the case waits for its short deadline.
    io.restart();
    const auto started = std::chrono::steady_clock::now();
    io.run();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "a timer was left armed";
    EXPECT_TRUE(done);
    EXPECT_EQ(result, c.result);
  }
}

}  // namespace
}  // namespace korvel::base

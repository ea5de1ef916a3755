/*
 * Tests AsyncMutex for exclusion, arrival order and recovery from waiters that give up. The
 * contention tests run many coroutines on eight threads and let holders suspend while inside, so
 * that a second holder would show in the occupancy peak. The ordering and cancellation tests step
 * a context by hand on the test's own thread, which fixes the moment of each handoff. Every test
 * ends with a try_lock that fails if a guard or a handoff was left behind.
 */
#include "korvel/base/async/async_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "async_test_support.hpp"

namespace korvel::base {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using testing::ThreadedContext;

// Counts the holders inside a critical section and remembers the most seen at once.
struct Occupancy {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};

  void enter() {
    const int now = ++inside;
    int seen = most.load();
    // A failed exchange reloads `seen`, so the loop ends once this thread's value is stored or
    // another thread has stored one at least as high.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
  }
  void leave() { --inside; }
};

struct Shared {
  AsyncMutex mutex;
  Occupancy occupancy;
  long counter = 0;  // guarded by `mutex` only
};

asio::awaitable<void> increment(Shared& s, int rounds, bool try_first) {
  for (int i = 0; i < rounds; ++i) {
    AsyncMutex::Guard guard;
    if (try_first) {
      // A failed attempt leaves `guard` empty, and the coroutine then queues with lock() like the
      // others.
      if (auto taken = s.mutex.try_lock()) guard = std::move(*taken);
    }
    if (!guard) guard = co_await s.mutex.lock();
    s.occupancy.enter();
    // The suspension splits the read from the write, so two holders at once would lose an update:
    // both read 5, both write 6, and one round is missing from the total.
    const long before = s.counter;
    co_await testing::yield();  // hold the lock across a suspension
    s.counter = before + 1;
    // Must come before `guard` is destroyed at the end of the iteration; otherwise the next holder
    // could enter first and two would be counted inside.
    s.occupancy.leave();
  }
}

TEST(AsyncMutexTest, OneHolderAtATimeUnderContention) {
  ThreadedContext ctx(8);
  Shared s;
  constexpr int tasks = 400;
  constexpr int rounds = 20;
  for (int i = 0; i < tasks; ++i)
    testing::spawn(ctx.executor(), increment(s, rounds, i % 3 == 0));
  ASSERT_TRUE(ctx.run());
  EXPECT_EQ(s.counter, long{tasks} * rounds);
  EXPECT_EQ(s.occupancy.most.load(), 1);
  EXPECT_TRUE(s.mutex.try_lock().has_value());
}

asio::awaitable<void> hold_repeatedly(Shared& s, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    auto guard = co_await s.mutex.lock();
    s.occupancy.enter();
    co_await testing::yield();
    ++s.counter;
    s.occupancy.leave();
  }
}

asio::awaitable<void> lock_with_timeouts(Shared& s, int attempts, std::atomic<int>& acquired,
                                         std::atomic<int>& timed_out) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < attempts; ++i) {
    timer.expires_after(testing::random_delay(100));
    // Index 0 means that the lock won. When the timer wins, the lock() side is cancelled, and `||`
    // returns only after that side has ended too.
    auto outcome = co_await (s.mutex.lock() || timer.async_wait(asio::use_awaitable));
    if (outcome.index() == 0) {
      auto guard = std::move(std::get<0>(outcome));
      s.occupancy.enter();
      co_await testing::yield();
      ++s.counter;
      s.occupancy.leave();
      ++acquired;
    } else {
      ++timed_out;
    }
  }
}

// Lockers give up at random moments while the lock is being handed around; none may keep it
// or swallow a handoff meant for another, or the holders below would stall.
TEST(AsyncMutexTest, LockersTimingOutNeverKeepOrLoseTheLock) {
  ThreadedContext ctx(8);
  Shared s;
  std::atomic<int> acquired{0};
  std::atomic<int> timed_out{0};
  constexpr int holders = 8;
  constexpr int holder_rounds = 300;
  constexpr int lockers = 1000;
  constexpr int attempts = 10;
  for (int i = 0; i < holders; ++i)
    testing::spawn(ctx.executor(), hold_repeatedly(s, holder_rounds));
  testing::Strands strands(ctx.io(), 16);
  for (int i = 0; i < lockers; ++i)
    testing::spawn(strands.next(), lock_with_timeouts(s, attempts, acquired, timed_out));
  ASSERT_TRUE(ctx.run());
  // Each attempt adds to exactly one of the two, so the sum is 1000 * 10 = 10000 whatever the
  // timing.
  EXPECT_EQ(acquired + timed_out, lockers * attempts);
  // The holders add 8 * 300 = 2400, and each acquired attempt adds one more.
  EXPECT_EQ(s.counter, long{holders} * holder_rounds + acquired);
  EXPECT_EQ(s.occupancy.most.load(), 1);
  EXPECT_TRUE(s.mutex.try_lock().has_value());
}

// Records how the wait ended. The guard lives only to the end of the try block, so the lock passes
// on right after the name is stored.
asio::awaitable<void> lock_and_record(AsyncMutex& mutex, std::vector<std::string>& order,
                                      std::string name) {
  try {
    auto guard = co_await mutex.lock();
    order.push_back(name);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
    order.push_back(name + " aborted");
  }
}

TEST(AsyncMutexTest, HandsTheLockOverInArrivalOrderAndTryLockDoesNotJumpTheQueue) {
  asio::io_context io;
  AsyncMutex mutex;
  std::vector<std::string> order;
  // Held by the test itself, so that all three coroutines have to queue.
  auto held = mutex.try_lock();
  ASSERT_TRUE(held.has_value());
  for (const char* name : {"a", "b", "c"})
    testing::spawn(io, lock_and_record(mutex, order, name));
  testing::run_ready(io);
  EXPECT_TRUE(order.empty());
  EXPECT_FALSE(mutex.try_lock().has_value());
  held->release();
  EXPECT_FALSE(mutex.try_lock().has_value()) << "handed to the first waiter, not freed";
  // One call serves the whole chain: each coroutine frees the lock as it ends, which makes the
  // next one ready within the same poll.
  testing::run_ready(io);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(mutex.try_lock().has_value());
}

// A waiter cancelled before it resumed, whether it was still queued or had already been
// handed the lock, ends without it and the lock goes on to the next waiter (or is freed).
TEST(AsyncMutexTest, CancelledWaiterPassesTheLockOn) {
  struct Case {
    bool cancel_after_handoff;
    bool second_waiter;
  };
  for (const Case c :
       {Case{false, true}, Case{true, true}, Case{false, false}, Case{true, false}}) {
    SCOPED_TRACE(::testing::Message() << "after handoff " << c.cancel_after_handoff
                                      << ", second waiter " << c.second_waiter);
    asio::io_context io;
    AsyncMutex mutex;
    std::vector<std::string> order;
    asio::cancellation_signal cancel_a;
    auto held = mutex.try_lock();
    // Spawned directly rather than through testing::spawn, because the completion handler has to
    // carry the slot through which `cancel_a` reaches this coroutine alone.
    asio::co_spawn(io, lock_and_record(mutex, order, "a"),
                   asio::bind_cancellation_slot(cancel_a.slot(), testing::fail_on_exception));
    if (c.second_waiter) testing::spawn(io, lock_and_record(mutex, order, "b"));
    testing::run_ready(io);
    // On the context's thread, so that co_spawn delivers the cancellation at once, before
    // the handoff's resumption has run.
    asio::post(io, [&] {
      if (!c.cancel_after_handoff) cancel_a.emit(asio::cancellation_type::terminal);
      // In the cases that cancel first, "a" is cancelled while the lock is still held. In the
      // others this release hands it the lock, and the cancellation follows before "a" can run.
      held->release();
      if (c.cancel_after_handoff) cancel_a.emit(asio::cancellation_type::terminal);
    });
    testing::run_ready(io);
    auto expected = std::vector<std::string>{"a aborted"};
    if (c.second_waiter) expected.push_back("b");
    EXPECT_EQ(order, expected);
    EXPECT_TRUE(mutex.try_lock().has_value());
  }
}

}  // namespace
}  // namespace korvel::base

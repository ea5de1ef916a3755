/*
 * Exercises a counting permit through its guards, first without coroutines, then with queued
 * waiters, then under load. The cancellation test runs on a single-threaded io_context, so the
 * order of release and cancel is fixed. The contention test runs 700 coroutines on a threaded
 * context; they share one Permit and a set of atomic counters, which are checked once the context
 * has run to its end.
 */
#include "korvel/base/async/permit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "async_test_support.hpp"

namespace korvel::base {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Names = std::vector<std::string>;

TEST(PermitTest, TryAcquireGivesAtMostTheCount) {
  for (std::size_t count : {0, 1, 2, 5}) {
    SCOPED_TRACE(count);
    Permit permit(count);
    std::vector<Permit::Guard> held;
    // Keeping the guards in `held` keeps their permits taken, which is what makes this loop end.
    while (auto guard = permit.try_acquire())
      held.push_back(std::move(*guard));
    EXPECT_EQ(held.size(), count);
    // With a count of 0 `held` is empty, so front() below would be undefined.
    if (count == 0) continue;
    held.front().release();
    EXPECT_TRUE(permit.try_acquire().has_value()) << "a released permit can be taken again";
  }
}

asio::awaitable<void> acquire_and_record(Permit& permit, Names& log, std::string name) {
  try {
    auto guard = co_await permit.acquire();
    log.push_back(name);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
    log.push_back(name + " aborted");
  }
}

// A waiter cancelled before it resumed, whether it had been given the permit or not, ends
// without it and the permit goes to the next waiter or back to the count.
TEST(PermitTest, CancelledWaiterPassesThePermitOn) {
  for (bool after_release : {false, true}) {
    SCOPED_TRACE(after_release);
    asio::io_context io;
    Permit permit(1);
    Names log;
    asio::cancellation_signal cancel_a;
    auto held = permit.try_acquire();
    asio::co_spawn(io, acquire_and_record(permit, log, "a"),
                   asio::bind_cancellation_slot(cancel_a.slot(), testing::fail_on_exception));
    testing::spawn(io, acquire_and_record(permit, log, "b"));
    testing::run_ready(io);
    EXPECT_FALSE(permit.try_acquire().has_value()) << "waiters are queued";
    // On the context's thread, so that co_spawn delivers the cancellation at once.
    asio::post(io, [&] {
      // Both orders run inside one handler, so "a" cannot resume between the release and the
      // cancellation.
      if (!after_release) cancel_a.emit(asio::cancellation_type::terminal);
      held->release();
      if (after_release) cancel_a.emit(asio::cancellation_type::terminal);
    });
    testing::run_ready(io);
    EXPECT_EQ(log, (Names{"a aborted", "b"}));
    EXPECT_TRUE(permit.try_acquire().has_value());
  }
}

struct Holders {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<int> acquired{0};
  std::atomic<int> timed_out{0};
};

asio::awaitable<void> use_permit(Permit& permit, Holders& h, int rounds, bool with_timeout) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < rounds; ++i) {
    // Scoped to the round, so the permit goes back after `inside` is decremented; the other order
    // could count 4 inside with 3 permits.
    Permit::Guard guard;
    if (with_timeout) {
      timer.expires_after(testing::random_delay(100));
      auto outcome = co_await (permit.acquire() || timer.async_wait(asio::use_awaitable));
      // Index 1 means the timer won and the acquire was cancelled, so this round holds no permit.
      if (outcome.index() == 1) {
        ++h.timed_out;
        continue;
      }
      guard = std::move(std::get<0>(outcome));
    } else {
      guard = co_await permit.acquire();
    }
    ++h.acquired;
    const int now = ++h.inside;
    int seen = h.most.load();
    // A failed exchange reloads `seen`: with now 3 and seen 2, another thread storing 3 first ends
    // the loop.
    while (now > seen && !h.most.compare_exchange_weak(seen, now)) {
    }
    // Suspends while holding the permit, so that other holders can overlap with this one.
    co_await testing::yield();
    --h.inside;
  }
}

TEST(PermitTest, NeverMoreHoldersThanPermitsUnderContention) {
  testing::ThreadedContext ctx(8);
  testing::Strands strands(ctx.io(), 16);
  constexpr std::size_t count = 3;
  Permit permit(count);
  Holders h;
  constexpr int patient = 100;
  constexpr int impatient = 600;
  constexpr int rounds = 10;
  for (int i = 0; i < patient; ++i)
    testing::spawn(ctx.executor(), use_permit(permit, h, rounds, false));
  for (int i = 0; i < impatient; ++i)
    testing::spawn(strands.next(), use_permit(permit, h, rounds, true));
  ASSERT_TRUE(ctx.run());
  // Each round adds one to exactly one of the two counters: 700 coroutines times 10 rounds make
  // 7000.
  EXPECT_EQ(h.acquired + h.timed_out, (patient + impatient) * rounds);
  EXPECT_LE(h.most.load(), static_cast<int>(count));
  std::vector<Permit::Guard> left;
  // Drains the permit while keeping the guards: fewer than 3 means one was lost in a cancelled
  // acquire, more means one was returned twice.
  while (auto guard = permit.try_acquire())
    left.push_back(std::move(*guard));
  EXPECT_EQ(left.size(), count) << "every permit came back, none was made up";
}

}  // namespace
}  // namespace korvel::base

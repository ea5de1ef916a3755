/*
 * Tests AsyncRwLock: readers share, writers exclude, a waiting writer holds back later readers,
 * and waiters that give up do not block those behind them. The tests in the middle step a context
 * by hand and compare a log of names, with holders that stay inside until a cancellation source
 * lets them go. The last test mixes patient and impatient readers and writers on eight threads and
 * counts overlaps as they happen.
 */
#include "korvel/base/async/async_rwlock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "async_test_support.hpp"
#include "korvel/base/async/cancellation.hpp"

namespace korvel::base {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Names = std::vector<std::string>;

TEST(AsyncRwLockTest, ReadersShareAndWritersExclude) {
  AsyncRwLock lock;
  auto r1 = lock.try_lock_shared();
  auto r2 = lock.try_lock_shared();
  ASSERT_TRUE(r1 && r2);
  EXPECT_FALSE(lock.try_lock());
  r1->release();
  // One of the two readers is still inside, so the first release must not open the lock to a
  // writer.
  EXPECT_FALSE(lock.try_lock());
  r2->release();
  auto w = lock.try_lock();
  ASSERT_TRUE(w);
  EXPECT_FALSE(lock.try_lock());
  EXPECT_FALSE(lock.try_lock_shared());
  w->release();
  EXPECT_TRUE(lock.try_lock_shared());
}

// Takes the lock, records it, and holds it until `release` is cancelled.
asio::awaitable<void> hold(AsyncRwLock& lock, bool exclusive, Names& log, std::string name,
                           CancellationToken release) {
  try {
    // Only the guard for the requested mode gets filled. Both are declared ahead of the wait so
    // that it stays in scope to the end of the try block, which means " done" is logged while the
    // lock is still held.
    AsyncRwLock::SharedGuard shared;
    AsyncRwLock::Guard sole;
    if (exclusive)
      sole = co_await lock.lock();
    else
      shared = co_await lock.lock_shared();
    log.push_back(name);
    // Returns normally when the token's source is cancelled. The handler below is for a
    // cancellation of this coroutine itself.
    co_await release.wait();
    log.push_back(name + " done");
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
    log.push_back(name + " aborted");
  }
}

TEST(AsyncRwLockTest, WaitingWriterHoldsBackNewReadersThatThenEnterTogether) {
  asio::io_context io;
  AsyncRwLock lock;
  Names log;
  CancellationSource release_writer;
  CancellationSource release_readers;
  // This reader keeps "w" waiting, so the lock is in shared mode with a writer queued when the
  // next readers arrive.
  auto first = lock.try_lock_shared();
  testing::spawn(io, hold(lock, true, log, "w", release_writer.token()));
  testing::run_ready(io);
  EXPECT_FALSE(lock.try_lock_shared()) << "a reader may not pass a waiting writer";
  testing::spawn(io, hold(lock, false, log, "r2", release_readers.token()));
  testing::spawn(io, hold(lock, false, log, "r3", release_readers.token()));
  testing::run_ready(io);
  EXPECT_TRUE(log.empty());
  // The last reader leaving admits "w" alone; "r2" and "r3" arrived after it and stay queued.
  first->release();
  testing::run_ready(io);
  EXPECT_EQ(log, (Names{"w"}));
  release_writer.cancel();
  testing::run_ready(io);
  // No "r2 done" stands between the two names, so "r3" entered while "r2" was still inside.
  EXPECT_EQ(log, (Names{"w", "w done", "r2", "r3"})) << "both readers hold the lock at once";
  release_readers.cancel();
  testing::run_ready(io);
  EXPECT_TRUE(lock.try_lock());
}

// A waiter cancelled before it resumed, whether still queued or already admitted, leaves
// without the lock, and whoever it held back is admitted.
TEST(AsyncRwLockTest, CancelledWaiterLetsThoseBehindIn) {
  struct Case {
    const char* name;
    bool holder_exclusive;      // who holds the lock at first
    bool cancelled_exclusive;   // the first waiter, which gets cancelled
    bool next_exclusive;        // the waiter behind it
    bool cancel_after_release;  // cancel once the holder released (so after admission)
    Names expected;
  };
  // In each row the holder and `next` want the same mode and the cancelled waiter "x" wants the
  // other, so `next` gets in only if the place of "x" is given up properly. In the first row a
  // reader holds, the writer "x" is cancelled, and the reader behind it must enter at once.
  const Case cases[] = {
      {"queued writer between a reader and readers",
       false,
       true,
       false,
       false,
       {"x aborted", "next"}},
      {"admitted writer", false, true, false, true, {"x aborted", "next"}},
      {"queued reader between a writer and a writer",
       true,
       false,
       true,
       false,
       {"x aborted", "next"}},
      {"admitted reader", true, false, true, true, {"x aborted", "next"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    AsyncRwLock lock;
    Names log;
    // Cancelled only after the log has been compared, so "next" keeps the lock until then and logs
    // no " done" too early.
    CancellationSource never;
    asio::cancellation_signal cancel_x;
    // Only one of these is filled, by the mode of the case. Being optionals, they can be emptied
    // from the posted handler, and a reset of the unused one does nothing.
    std::optional<AsyncRwLock::SharedGuard> shared_holder;
    std::optional<AsyncRwLock::Guard> sole_holder;
    if (c.holder_exclusive)
      sole_holder = lock.try_lock();
    else
      shared_holder = lock.try_lock_shared();
    asio::co_spawn(io, hold(lock, c.cancelled_exclusive, log, "x", never.token()),
                   asio::bind_cancellation_slot(cancel_x.slot(), testing::fail_on_exception));
    testing::spawn(io, hold(lock, c.next_exclusive, log, "next", never.token()));
    testing::run_ready(io);
    // On the context's thread, so that co_spawn delivers the cancellation at once.
    asio::post(io, [&] {
      if (!c.cancel_after_release) {
        cancel_x.emit(asio::cancellation_type::terminal);
        // A reader behind a cancelled writer joins the reader that still holds the lock.
        if (!c.holder_exclusive) return;
      }
      shared_holder.reset();
      sole_holder.reset();
      // By now the release has admitted "x", but its resumption cannot run before this handler
      // returns, so the cancellation finds it already owning the lock.
      if (c.cancel_after_release) cancel_x.emit(asio::cancellation_type::terminal);
    });
    testing::run_ready(io);
    EXPECT_EQ(log, c.expected);
    never.cancel();
    testing::run_ready(io);
    // Still filled only in the first case, where the handler returned early; a remaining reader
    // would make the try_lock below fail.
    shared_holder.reset();
    EXPECT_TRUE(lock.try_lock());
  }
}

// Shared by all coroutines of the contention test. `readers` and `writers` tell how many are
// inside at the moment; the other members only grow.
struct Counts {
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<int> violations{0};
  std::atomic<int> most_readers{0};
  long writes = 0;  // guarded by the exclusive lock
  std::atomic<int> acquired{0};
  std::atomic<int> timed_out{0};
};

asio::awaitable<void> use_lock(AsyncRwLock& lock, Counts& counts, bool exclusive, int rounds,
                               bool with_timeout) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < rounds; ++i) {
    // New guards for each round free the lock at the end of the round.
    AsyncRwLock::SharedGuard shared;
    AsyncRwLock::Guard sole;
    if (with_timeout) {
      timer.expires_after(testing::random_delay(100));
      if (exclusive) {
        auto outcome = co_await (lock.lock() || timer.async_wait(asio::use_awaitable));
        if (outcome.index() == 0) sole = std::move(std::get<0>(outcome));
      } else {
        auto outcome = co_await (lock.lock_shared() || timer.async_wait(asio::use_awaitable));
        if (outcome.index() == 0) shared = std::move(std::get<0>(outcome));
      }
      // Both guards are empty only when the timer won. The round is spent and not tried again.
      if (!sole && !shared) {
        ++counts.timed_out;
        continue;
      }
      ++counts.acquired;
    } else if (exclusive) {
      sole = co_await lock.lock();
    } else {
      shared = co_await lock.lock_shared();
    }
    if (exclusive) {
      // A writer counts itself before it looks at `readers`, and a reader does the same the other
      // way round. If both are inside at once, at least one of them sees the other, even when they
      // enter at the same instant.
      if (++counts.writers != 1 || counts.readers != 0) ++counts.violations;
      const long before = counts.writes;
      co_await testing::yield();
      counts.writes = before + 1;
      // Counted out while the guard is still held, or the next holder could find a stale count and
      // report a violation that never happened.
      --counts.writers;
    } else {
      const int now = ++counts.readers;
      if (counts.writers != 0) ++counts.violations;
      int seen = counts.most_readers.load();
      while (now > seen && !counts.most_readers.compare_exchange_weak(seen, now)) {
      }
      co_await testing::yield();
      --counts.readers;
    }
  }
}

TEST(AsyncRwLockTest, ReadersAndWritersNeverOverlapUnderContention) {
  testing::ThreadedContext ctx(8);
  testing::Strands strands(ctx.io(), 16);
  AsyncRwLock lock;
  Counts counts;
  constexpr int writers = 20;
  constexpr int readers = 200;
  constexpr int rounds = 20;
  constexpr int impatient = 400;
  constexpr int impatient_rounds = 10;
  for (int i = 0; i < writers; ++i)
    testing::spawn(ctx.executor(), use_lock(lock, counts, true, rounds, false));
  for (int i = 0; i < readers; ++i)
    testing::spawn(ctx.executor(), use_lock(lock, counts, false, rounds, false));
  // Every fourth one is a writer, so 100 writers and 300 readers race against their timers.
  for (int i = 0; i < impatient; ++i)
    testing::spawn(strands.next(), use_lock(lock, counts, i % 4 == 0, impatient_rounds, true));
  ASSERT_TRUE(ctx.run());
  EXPECT_EQ(counts.violations.load(), 0);
  EXPECT_EQ(counts.acquired + counts.timed_out, impatient * impatient_rounds);
  // Only a lower bound, 20 * 20 = 400, because impatient writers that got the lock add a number of
  // writes that varies from run to run.
  EXPECT_GE(counts.writes, long{writers} * rounds);
  EXPECT_GT(counts.most_readers.load(), 1) << "readers did share the lock";
  EXPECT_TRUE(lock.try_lock());
}

}  // namespace
}  // namespace korvel::base

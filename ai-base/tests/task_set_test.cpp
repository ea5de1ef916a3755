#include "korvel/base/async/task_set.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "async_test_support.hpp"
#include "korvel/base/async/async_mutex.hpp"
#include "korvel/base/async/cancellation.hpp"
#include "korvel/base/async/notifier.hpp"
#include "korvel/base/async/permit.hpp"
#include "korvel/base/clock.hpp"

namespace korvel::base {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

asio::awaitable<void> join_and_flag(TaskSet& set, bool& joined) {
  co_await set.join();
  joined = true;
}

asio::awaitable<void> wait_for_gate(CancellationToken gate, std::atomic<int>& finished) {
  co_await gate.wait();
  ++finished;
}

TEST(TaskSetTest, JoinWaitsUntilEveryTaskHasLeft) {
  asio::io_context io;
  TaskSet set(io.get_executor());
  bool joined_empty = false;
  testing::spawn(io, join_and_flag(set, joined_empty));
  testing::run_ready(io);
  EXPECT_TRUE(joined_empty) << "nothing to wait for";

  CancellationSource gate;
  std::atomic<int> finished{0};
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(set.spawn(wait_for_gate(gate.token(), finished)));
  bool joined = false;
  testing::spawn(io, join_and_flag(set, joined));
  testing::run_ready(io);
  EXPECT_FALSE(joined);
  EXPECT_EQ(set.size(), 3u);
  gate.cancel();
  testing::run_ready(io);
  EXPECT_TRUE(joined);
  EXPECT_EQ(finished.load(), 3);
  EXPECT_EQ(set.size(), 0u);
  EXPECT_EQ(set.failed(), 0u);
}

// What a task is blocked in when the set is aborted.
struct Blockers {
  Notifier notifier;
  CancellationSource never;
  AsyncMutex mutex;
  Permit no_permits{0};
  ManualClock clock;
};

asio::awaitable<void> in_notifier(Blockers& b) {
  co_await b.notifier.wait();
}
asio::awaitable<void> in_token(Blockers& b) {
  co_await b.never.token().wait();
}
asio::awaitable<void> in_mutex(Blockers& b) {
  co_await b.mutex.lock();
}
asio::awaitable<void> in_permit(Blockers& b) {
  co_await b.no_permits.acquire();
}
asio::awaitable<void> in_manual_sleep(Blockers& b) {
  co_await b.clock.sleep_for(1h);
}
asio::awaitable<void> in_timer(Blockers&) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  co_await timer.async_wait(asio::use_awaitable);
}
asio::awaitable<void> in_race(Blockers& b) {
  co_await (b.notifier.wait() || b.clock.sleep_for(1h));
}

using Blocking = asio::awaitable<void> (*)(Blockers&);

asio::awaitable<void> observe(Blocking op, Blockers& b, std::vector<std::string>& outcomes) {
  try {
    co_await op(b);
    outcomes.push_back("completed");
  } catch (const boost::system::system_error& e) {
    outcomes.push_back(e.code() == asio::error::operation_aborted ? "aborted" : "other");
    throw;
  } catch (const asio::multiple_exceptions&) {
    outcomes.push_back("aborted");  // both sides of a race
    throw;
  }
}

const Blocking all_blockers[] = {in_notifier,     in_token, in_mutex, in_permit,
                                 in_manual_sleep, in_timer, in_race};

TEST(TaskSetTest, AbortCancelsTasksWhereverTheyWait) {
  for (bool started : {true, false}) {
    SCOPED_TRACE(started ? "blocked tasks" : "tasks not started yet");
    asio::io_context io;
    Blockers b;
    auto held = b.mutex.try_lock();
    std::vector<std::string> outcomes;
    TaskSet set(io.get_executor());
    for (Blocking op : all_blockers)
      set.spawn(observe(op, b, outcomes));
    if (started) {
      testing::run_ready(io);
      EXPECT_TRUE(outcomes.empty());
    }
    set.abort();
    bool joined = false;
    testing::spawn(io, join_and_flag(set, joined));
    testing::run_ready(io);
    EXPECT_TRUE(joined);
    EXPECT_EQ(set.failed(), 0u) << "cancellation is no failure";
    if (started) {
      EXPECT_EQ(outcomes, std::vector<std::string>(std::size(all_blockers), "aborted"));
    }
    EXPECT_TRUE(io.stopped()) << "no task left behind";
  }
}

TEST(TaskSetTest, DestroyingTheSetAbortsWhatRemains) {
  asio::io_context io;
  Blockers b;
  auto held = b.mutex.try_lock();
  std::vector<std::string> outcomes;
  std::optional<TaskSet> set(std::in_place, io.get_executor());
  for (Blocking op : all_blockers)
    set->spawn(observe(op, b, outcomes));
  testing::run_ready(io);
  set.reset();
  testing::run_ready(io);
  EXPECT_EQ(outcomes, std::vector<std::string>(std::size(all_blockers), "aborted"));
  EXPECT_TRUE(io.stopped());
}

asio::awaitable<void> finish_normally() {
  co_return;
}
asio::awaitable<void> throw_runtime_error() {
  throw std::runtime_error("boom");
  co_return;
}
asio::awaitable<void> throw_aborted() {
  throw boost::system::system_error(asio::error::operation_aborted);
  co_return;
}
asio::awaitable<void> throw_other_error() {
  throw boost::system::system_error(asio::error::connection_reset);
  co_return;
}
asio::awaitable<void> throw_int() {
  throw 7;
  co_return;
}

TEST(TaskSetTest, ExceptionsEscapingTasksAreCountedAndTheSetGoesOn) {
  asio::io_context io;
  TaskSet set(io.get_executor());
  for (auto task : {finish_normally, throw_runtime_error, throw_aborted, throw_other_error,
                    throw_int, finish_normally}) {
    set.spawn(task());
  }
  bool joined = false;
  testing::spawn(io, join_and_flag(set, joined));
  testing::run_ready(io);
  EXPECT_TRUE(joined);
  EXPECT_EQ(set.failed(), 3u) << "every exception but operation_aborted";
}

asio::awaitable<void> set_flag(bool& flag) {
  flag = true;
  co_return;
}

// A caller may hold a lock that the task takes, so the task starts on a later turn.
TEST(TaskSetTest, SpawnNeverRunsTheTaskInline) {
  asio::io_context io;
  TaskSet set(io.get_executor());
  bool ran = false;
  bool ran_inside_spawn = false;
  asio::post(io, [&] {
    set.spawn(set_flag(ran));
    ran_inside_spawn = ran;
  });
  testing::run_ready(io);
  EXPECT_FALSE(ran_inside_spawn);
  EXPECT_TRUE(ran);
}

TEST(TaskSetTest, AnAbortedSetStartsNoNewTask) {
  asio::io_context io;
  TaskSet set(io.get_executor());
  set.abort();
  bool ran = false;
  EXPECT_FALSE(set.spawn(set_flag(ran)));
  testing::run_ready(io);
  EXPECT_FALSE(ran);
  EXPECT_EQ(set.size(), 0u);
}

struct Load {
  int abort_at = 0;
  AsyncMutex mutex;
  Notifier notifier;
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
  std::atomic<int> refused{0};
  long counter = 0;  // guarded by `mutex`
};

asio::awaitable<void> churn(TaskSet& set, Load& load, int depth);

// Runs until aborted: takes the lock, pokes the others, waits a little, and now and then
// starts another task. The task that starts as number `abort_at` aborts the set.
asio::awaitable<void> churn_body(TaskSet& set, Load& load, int depth) {
  if (++load.started == load.abort_at) set.abort();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int round = 0;; ++round) {
    {
      auto guard = co_await load.mutex.lock();
      ++load.counter;
      co_await testing::yield();
    }
    load.notifier.notify();
    timer.expires_after(testing::random_delay(200));
    co_await (load.notifier.wait() || timer.async_wait(asio::use_awaitable));
    if (depth > 0 && round % 8 == 0 && !set.spawn(churn(set, load, depth - 1))) ++load.refused;
  }
}

asio::awaitable<void> churn(TaskSet& set, Load& load, int depth) {
  try {
    co_await churn_body(set, load, depth);
  } catch (...) {
    ++load.ended;
    throw;
  }
}

TEST(TaskSetTest, AbortAndJoinEndEveryTaskUnderLoad) {
  testing::ThreadedContext ctx(8);
  Load load;
  TaskSet set(ctx.executor());
  constexpr int tasks = 500;
  load.abort_at = tasks + 100;
  for (int i = 0; i < tasks; ++i)
    set.spawn(churn(set, load, 2));
  bool joined = false;
  testing::spawn(ctx.executor(), join_and_flag(set, joined));
  ASSERT_TRUE(ctx.run());
  EXPECT_TRUE(joined);
  EXPECT_EQ(set.size(), 0u);
  EXPECT_EQ(set.failed(), 0u);
  EXPECT_EQ(load.ended.load(), load.started.load());
  EXPECT_TRUE(load.mutex.try_lock().has_value());
}

}  // namespace
}  // namespace korvel::base

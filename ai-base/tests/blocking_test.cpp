/*
 * Tests run_blocking, which runs a callable on a thread pool while a coroutine awaits it, and the
 * wait for jobs still under way at a program's end. The tests check which threads the job and the
 * resumption use, how results and exceptions come back, and what cancellation does to a running
 * job. Many jobs write through references into a coroutine frame or a test body, which works only
 * because the caller does not go on before its job has ended.
 */
#include "korvel/base/blocking.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include "async_test_support.hpp"
#include "korvel/base/async/cancellation.hpp"
#include "korvel/base/async/permit.hpp"

namespace korvel::base {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

struct Where {
  bool job_on_pool = false;
  bool job_off_caller_thread = false;
  bool resumed_on_strand = false;
  int result = 0;
};

asio::awaitable<void> hop(asio::thread_pool& pool,
                          asio::strand<asio::io_context::executor_type> strand, Where& where) {
  // Taken before the await, as the coroutine may resume on another of the context's threads.
  const auto caller = std::this_thread::get_id();
  auto job = [&pool, caller, &where] {
    where.job_on_pool = pool.get_executor().running_in_this_thread();
    where.job_off_caller_thread = std::this_thread::get_id() != caller;
    return 42;
  };
  where.result = co_await run_blocking(pool, job);
  where.resumed_on_strand = strand.running_in_this_thread();
}

TEST(RunBlockingTest, RunsOnThePoolAndResumesOnTheCallersExecutor) {
  asio::thread_pool pool(2);
  testing::ThreadedContext ctx(4);
  // Sized up front and never resized, since each coroutine keeps a reference to its own element.
  std::vector<Where> wheres(50);
  for (auto& where : wheres) {
    // One strand for each coroutine, so that a resumption on the context but outside the strand
    // would be noticed.
    auto strand = asio::make_strand(ctx.io());
    testing::spawn(strand, hop(pool, strand, where));
  }
  ASSERT_TRUE(ctx.run());
  for (const auto& where : wheres) {
    EXPECT_TRUE(where.job_on_pool);
    EXPECT_TRUE(where.job_off_caller_thread);
    EXPECT_TRUE(where.resumed_on_strand);
    EXPECT_EQ(where.result, 42);
  }
}

// The jobs are named: GCC 12 destroys a lambda written inside a co_await expression twice.
asio::awaitable<void> results(asio::thread_pool& pool, int& checks) {
  auto make_owned = [] { return std::make_unique<int>(7); };
  auto owned = co_await run_blocking(pool, make_owned);
  EXPECT_EQ(*owned, 7);
  ++checks;

  bool ran = false;
  auto set_ran = [&ran] { ran = true; };
  co_await run_blocking(pool, set_ran);
  EXPECT_TRUE(ran);
  ++checks;

  // The capture makes this job move-only, so it has to be moved all the way to the pool; `mutable`
  // lets the body move `p` out again.
  auto give_back = [p = std::make_unique<int>(9)]() mutable { return std::move(p); };
  auto back = co_await run_blocking(pool, std::move(give_back));
  EXPECT_EQ(*back, 9);
  ++checks;

  auto fail = []() -> int { throw std::runtime_error("disk on fire"); };
  try {
    co_await run_blocking(pool, fail);
    // Reached only if the await returned normally although the job threw.
    ADD_FAILURE() << "the exception was lost";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "disk on fire");
    ++checks;
  }
}

TEST(RunBlockingTest, GivesBackValuesMoveOnlyValuesNothingAndExceptions) {
  asio::io_context io;
  int checks = 0;
  testing::spawn(io, results(blocking_pool(), checks));
  io.run();
  // One count for each of the four parts, which shows that the coroutine got to its end and
  // skipped none of them.
  EXPECT_EQ(checks, 4);
  EXPECT_EQ(&blocking_pool(), &blocking_pool());
}

asio::awaitable<void> race_against_cancel(asio::thread_pool& pool, CancellationSource& source,
                                          std::shared_future<void> cancel_seen,
                                          std::atomic<bool>& job_finished, bool& finished_first,
                                          std::size_t& winner) {
  // Cancels from inside the job, so the job is certain to be running when the race is decided, and
  // then blocks until another coroutine has seen the cancellation.
  auto job = [&source, cancel_seen, &job_finished] {
    source.cancel();
    cancel_seen.wait();  // the other side of the race has been resumed
    job_finished = true;
  };
  // The token side finishes first and gives index 1, yet `||` returns only once both sides have
  // ended, and so not before the job has.
  auto outcome = co_await (run_blocking(pool, job) || source.token().wait());
  winner = outcome.index();
  finished_first = job_finished;
}

// Lets the job go on. This must be a coroutine of its own, because the racing one cannot resume
// until the job is done.
asio::awaitable<void> observe_cancel(CancellationToken token, std::promise<void>& seen) {
  co_await token.wait();
  seen.set_value();
}

// A caller cancelled while its job runs still waits for the job: the job may refer to the
// caller's frame.
TEST(RunBlockingTest, ACancelledCallerWaitsForItsJob) {
  asio::thread_pool pool(1);
  asio::io_context io;
  CancellationSource source;
  std::promise<void> seen;
  std::atomic<bool> job_finished{false};
  bool finished_first = false;
  // Starts as neither index of the race, so a result that was never written cannot pass.
  std::size_t winner = 9;
  testing::spawn(io, race_against_cancel(pool, source, seen.get_future().share(), job_finished,
                                         finished_first, winner));
  testing::spawn(io, observe_cancel(source.token(), seen));
  io.run();
  EXPECT_EQ(winner, 1u) << "the cancellation won the race";
  EXPECT_TRUE(finished_first) << "yet the race ended only after the job";
}

asio::awaitable<void> hash_with_permit(asio::thread_pool& pool, Permit& permits, bool& refused) {
  auto permit = permits.try_acquire();
  EXPECT_TRUE(permit.has_value());
  // The permit moves from this frame into the job's capture, so it lives as long as the job
  // object. With a single permit in total, the attempt inside the job must be refused.
  auto job = [held = std::move(*permit), &permits, &refused]() mutable {
    refused = !permits.try_acquire().has_value();  // still held while the job runs
  };
  co_await run_blocking(pool, std::move(job));
}

TEST(RunBlockingTest, APermitMovedIntoTheJobIsHeldUntilTheJobEnds) {
  asio::io_context io;
  Permit permits(1);
  bool refused = false;
  testing::spawn(io, hash_with_permit(blocking_pool(), permits, refused));
  io.run();
  EXPECT_TRUE(refused);
  // The permit is free again once the job and its capture are gone.
  EXPECT_TRUE(permits.try_acquire().has_value());
}

asio::awaitable<void> wait_for_gate(std::shared_future<void> gate) {
  // Named, not made in the co_await operand (korvel/base/error.hpp).
  auto job = [gate] { gate.wait(); };
  co_await run_blocking(blocking_pool(), std::move(job));
}

// An event loop stopped while a job runs (a program's end): the wait tells when the job has
// handed its caller back, and the context can then go with the resumption still queued.
TEST(RunBlockingTest, TheEndWaitsForAJobStillUnderWay) {
  std::promise<void> open;
  auto io = std::make_unique<asio::io_context>();
  testing::spawn(*io, wait_for_gate(open.get_future().share()));
  io->run_one();  // the job is on the pool
  io->stop();
  // The gate is still shut, so the job cannot end and the wait uses up its 50 ms.
  EXPECT_FALSE(wait_for_blocking_jobs(std::chrono::milliseconds(50)));
  open.set_value();
  EXPECT_TRUE(wait_for_blocking_jobs(std::chrono::seconds(10)));
  io.reset();
  // A limit of zero leaves no time to wait, so this holds only if no job is under way any more.
  EXPECT_TRUE(wait_for_blocking_jobs(std::chrono::seconds(0)));
}

}  // namespace
}  // namespace korvel::base

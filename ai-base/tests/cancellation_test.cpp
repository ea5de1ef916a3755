/*
 * Tests CancellationSource and its tokens: the state they share, the waking of every waiter, and
 * giving up a single wait. One test starts 2000 coroutines on eight threads and cancels from
 * within one of them, to mix early and late waiters. The last one steps a context by hand, so that
 * it can check the state between two events.
 */
#include "korvel/base/async/cancellation.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "async_test_support.hpp"
#include "korvel/base/async/notifier.hpp"

namespace korvel::base {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

TEST(CancellationTest, TokensShareTheSourceStateAndCancelIsIdempotent) {
  CancellationSource source;
  const CancellationToken token = source.token();
  const CancellationToken copy = token;
  EXPECT_FALSE(source.is_cancelled());
  EXPECT_FALSE(copy.is_cancelled());
  source.cancel();
  source.cancel();
  EXPECT_TRUE(source.is_cancelled());
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_TRUE(copy.is_cancelled());
  EXPECT_TRUE(CancellationSource(source).token().is_cancelled()) << "copies of a source share it";
  EXPECT_FALSE(CancellationSource().is_cancelled());
}

asio::awaitable<void> wait_and_count(CancellationToken token, std::atomic<int>& woken) {
  co_await token.wait();
  // A wait that returns normally must mean that the source was cancelled.
  EXPECT_TRUE(token.is_cancelled());
  ++woken;
}

asio::awaitable<void> start_then_wait(CancellationSource source, std::atomic<int>& started,
                                      int cancel_at, std::atomic<int>& woken) {
  // The increment is atomic, so exactly one coroutine reaches `cancel_at`, here the 1000th of
  // 2000, and cancels.
  if (++started == cancel_at) source.cancel();
  co_await wait_and_count(source.token(), woken);
}

// Waiters run on eight threads; the one that starts halfway through cancels, so some wait
// already, some start meanwhile and some after. Every one of them resumes.
TEST(CancellationTest, WakesEveryWaiterWhenEverItStarted) {
  testing::ThreadedContext ctx(8);
  CancellationSource source;
  std::atomic<int> started{0};
  std::atomic<int> woken{0};
  constexpr int waiters = 2000;
  for (int i = 0; i < waiters; ++i)
    testing::spawn(ctx.executor(), start_then_wait(source, started, waiters / 2, woken));
  ASSERT_TRUE(ctx.run());
  EXPECT_EQ(woken.load(), waiters);
}

asio::awaitable<void> wait_for_either(CancellationToken token, Notifier& other, int& winner) {
  auto outcome = co_await (token.wait() || other.wait());
  winner = static_cast<int>(outcome.index());
}

TEST(CancellationTest, OneWaitCanBeCancelledWithoutTouchingTheSourceOrOtherWaiters) {
  asio::io_context io;
  CancellationSource source;
  Notifier other;
  std::atomic<int> woken{0};
  // Differs from both indices, so a race that never ended is told apart.
  int winner = -1;
  testing::spawn(io, wait_for_either(source.token(), other, winner));
  testing::spawn(io, wait_and_count(source.token(), woken));
  testing::run_ready(io);
  // Decides the race for index 1. The losing token.wait() is then cancelled, which must touch
  // neither the source nor the second waiter.
  other.notify();
  testing::run_ready(io);
  EXPECT_EQ(winner, 1);
  EXPECT_FALSE(source.is_cancelled());
  EXPECT_EQ(woken.load(), 0);
  source.cancel();
  testing::run_ready(io);
  EXPECT_EQ(woken.load(), 1);
}

}  // namespace
}  // namespace korvel::base

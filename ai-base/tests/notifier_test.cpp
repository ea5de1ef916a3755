#include "korvel/base/async/notifier.hpp"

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

asio::awaitable<void> wait_and_record(Notifier& notifier, std::vector<std::string>& woken,
                                      std::string name) {
  try {
    co_await notifier.wait();
    woken.push_back(name);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
    woken.push_back(name + " aborted");
  }
}

using Names = std::vector<std::string>;

TEST(NotifierTest, KeepsOnePendingWakeupAndWakesWaitersInArrivalOrder) {
  asio::io_context io;
  Notifier notifier;
  Names woken;
  notifier.notify();
  notifier.notify();
  notifier.notify();
  for (const char* name : {"a", "b", "c"})
    testing::spawn(io, wait_and_record(notifier, woken, name));
  testing::run_ready(io);
  EXPECT_EQ(woken, (Names{"a"})) << "three notifies with nobody waiting keep one wake-up";
  notifier.notify();
  testing::run_ready(io);
  EXPECT_EQ(woken, (Names{"a", "b"}));
  notifier.notify();  // for c
  notifier.notify();  // kept
  testing::run_ready(io);
  EXPECT_EQ(woken, (Names{"a", "b", "c"}));
  testing::spawn(io, wait_and_record(notifier, woken, "d"));
  testing::spawn(io, wait_and_record(notifier, woken, "e"));
  testing::run_ready(io);
  EXPECT_EQ(woken, (Names{"a", "b", "c", "d"}));
  notifier.notify();
  testing::run_ready(io);
  EXPECT_EQ(woken, (Names{"a", "b", "c", "d", "e"}));
}

// A waiter cancelled before it resumed, whether its wake-up had already been given to it or
// not, ends aborted and the wake-up goes to the next waiter or is kept.
TEST(NotifierTest, CancelledWaiterPassesItsWakeupOn) {
  struct Case {
    bool cancel_after_notify;
    bool second_waiter;
  };
  for (const Case c :
       {Case{false, true}, Case{true, true}, Case{false, false}, Case{true, false}}) {
    SCOPED_TRACE(::testing::Message() << "after notify " << c.cancel_after_notify
                                      << ", second waiter " << c.second_waiter);
    asio::io_context io;
    Notifier notifier;
    Names woken;
    asio::cancellation_signal cancel_a;
    asio::co_spawn(io, wait_and_record(notifier, woken, "a"),
                   asio::bind_cancellation_slot(cancel_a.slot(), testing::fail_on_exception));
    if (c.second_waiter) testing::spawn(io, wait_and_record(notifier, woken, "b"));
    testing::run_ready(io);
    // On the context's thread, so that co_spawn delivers the cancellation at once.
    asio::post(io, [&] {
      if (!c.cancel_after_notify) cancel_a.emit(asio::cancellation_type::terminal);
      notifier.notify();
      if (c.cancel_after_notify) cancel_a.emit(asio::cancellation_type::terminal);
    });
    testing::run_ready(io);
    if (!c.second_waiter) testing::spawn(io, wait_and_record(notifier, woken, "b"));
    testing::run_ready(io);
    EXPECT_EQ(woken, (Names{"a aborted", "b"}));
  }
}

struct PingPong {
  Notifier ball;
  Notifier returned;
  std::atomic<bool> done{false};
};

asio::awaitable<void> serve(PingPong& game, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    game.ball.notify();
    co_await game.returned.wait();
  }
  game.done = true;
}

asio::awaitable<void> receive(PingPong& game, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    co_await game.ball.wait();
    game.returned.notify();
  }
}

// Waits for the ball with short timeouts; a wake-up it does receive is not its own, so it
// throws the ball back in.
asio::awaitable<void> bystander(PingPong& game) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!game.done) {
    timer.expires_after(testing::random_delay(100));
    auto outcome = co_await (game.ball.wait() || timer.async_wait(asio::use_awaitable));
    if (outcome.index() == 0) {
      game.ball.notify();
    }
  }
}

// Each round's single wake-up has to reach the receiver through a crowd of waiters that give
// up at random moments; losing it once stalls the game.
TEST(NotifierTest, NoWakeupIsLostWhileWaitersAreCancelled) {
  testing::ThreadedContext ctx(8);
  testing::Strands strands(ctx.io(), 16);
  PingPong game;
  constexpr int rounds = 800;
  testing::spawn(ctx.executor(), serve(game, rounds));
  testing::spawn(ctx.executor(), receive(game, rounds));
  for (int i = 0; i < 32; ++i)
    testing::spawn(strands.next(), bystander(game));
  ASSERT_TRUE(ctx.run());
  EXPECT_TRUE(game.done);
}

}  // namespace
}  // namespace korvel::base

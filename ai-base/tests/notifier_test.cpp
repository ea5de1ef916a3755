#include "korvel/base/async/notifier.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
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

// The serve/receive game and how its bystanders tell a stalled game from a slow one.
struct PingPong {
  static constexpr int bystanders = 32;
  // Give-ups each bystander sees without the game moving before it calls the game stalled.
  // A round costs a bystander a few dozen at most, even on a loaded machine (the test
  // records the longest run); every one of them reaching this many means no wake-up is on
  // its way, however slow the machine.
  static constexpr long stall_give_ups = 10'000;

  Notifier ball;
  Notifier returned;
  std::atomic<int> rounds_played{0};
  std::atomic<bool> done{false};
  std::atomic<bool> stalled{false};
  std::atomic<long> most_give_ups{0};  // the longest run of give-ups one bystander saw

  std::mutex mutex;
  int weary_round = -1;
  int weary = 0;  // bystanders past stall_give_ups in weary_round

  // One bystander has given up `stall_give_ups` times in a row during `round`.
  void weary_in(int round) {
    std::lock_guard lock(mutex);
    if (round != weary_round) {
      weary_round = round;
      weary = 0;
    }
    if (++weary == bystanders && rounds_played == round) stalled = true;
  }

  bool over() const { return done || stalled; }
};

asio::awaitable<void> serve(PingPong& game, int rounds) {
  for (int i = 0; i < rounds && !game.stalled; ++i) {
    game.ball.notify();
    co_await game.returned.wait();
    ++game.rounds_played;
  }
  game.done = true;
}

asio::awaitable<void> receive(PingPong& game, int rounds) {
  for (int i = 0; i < rounds && !game.stalled; ++i) {
    co_await game.ball.wait();
    game.returned.notify();
  }
}

// Waits for the ball with short timeouts; a wake-up it does receive is not its own, so it
// throws the ball back in. Once the game is called stalled it lets the players leave, so
// that the test ends and reports instead of hanging.
asio::awaitable<void> bystander(PingPong& game) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  int round = game.rounds_played;
  long give_ups = 0;
  while (!game.over()) {
    timer.expires_after(testing::random_delay(100));
    auto outcome = co_await (game.ball.wait() || timer.async_wait(asio::use_awaitable));
    if (outcome.index() == 0) game.ball.notify();
    if (const int now = game.rounds_played; now != round) {
      round = now;
      give_ups = 0;
    } else {
      ++give_ups;
      long most = game.most_give_ups;
      while (give_ups > most && !game.most_give_ups.compare_exchange_weak(most, give_ups)) {
      }
      if (give_ups == PingPong::stall_give_ups) game.weary_in(round);
    }
  }
  if (game.stalled) {
    game.ball.notify();
    game.returned.notify();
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
  for (int i = 0; i < PingPong::bystanders; ++i)
    testing::spawn(strands.next(), bystander(game));
  ctx.run_to_end();
  RecordProperty("most_give_ups_in_a_round", static_cast<int>(game.most_give_ups));
  EXPECT_FALSE(game.stalled) << "stalled after " << game.rounds_played << " rounds";
  EXPECT_EQ(game.rounds_played, rounds);
}

}  // namespace
}  // namespace korvel::base

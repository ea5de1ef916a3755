/*
 * Checks that a pool of contexts hands out its executors in turn, that each context runs its work
 * on its own thread, and that a server can place its connections there. Tasks are posted to
 * executors from next(), and the test thread learns of their end through futures or HTTP answers.
 * The waits on futures are limited to 10 s, so lost work fails a test instead of hanging it.
 */
#include "korvel/base/async/context_pool.hpp"

#include <gtest/gtest.h>

#include <array>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "http_test_support.hpp"

namespace korvel::base {
namespace {

using namespace std::chrono_literals;

// Six tasks on three contexts give each thread two, so exactly three distinct thread ids must turn
// up.
TEST(ContextPool, SpreadsWorkOverItsThreadsInTurn) {
  auto pool = ContextPool::start(3);
  ASSERT_TRUE(pool.has_value());
  EXPECT_EQ((*pool)->size(), 3u);
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::vector<std::future<void>> done;
  for (int i = 0; i < 6; ++i) {
    // The task shares ownership of the promise, which therefore lives until the task has run,
    // whatever happens to this loop variable.
    auto finished = std::make_shared<std::promise<void>>();
    done.push_back(finished->get_future());
    boost::asio::post((*pool)->next(), [&, finished] {
      std::lock_guard lock(mutex);
      threads.insert(std::this_thread::get_id());
      finished->set_value();
    });
  }
  for (auto& f : done)
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  // The set is read without the lock because every future is ready, and each insertion came before
  // its promise was set.
  EXPECT_EQ(threads.size(), 3u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
  (*pool)->stop();
  (*pool)->stop();  // a second stop does nothing
}

// Only the thread of a pool context, asking about that context's own executor, runs alone
// there: not another context of the pool, a strand of it, or a thread of no pool.
TEST(ContextPool, RunsAloneOnlyOnItsOwnContextsThread) {
  auto pool = ContextPool::start(2);
  ASSERT_TRUE(pool.has_value());
  const boost::asio::any_io_executor first = (*pool)->next();
  const boost::asio::any_io_executor second = (*pool)->next();
  // A strand is a different executor from the one it wraps, so it must get false even though its
  // work would run on the same thread.
  const boost::asio::any_io_executor strand = boost::asio::make_strand(first);
  std::promise<std::array<bool, 3>> seen;
  boost::asio::post(first, [&] {
    seen.set_value({ContextPool::runs_alone(first), ContextPool::runs_alone(second),
                    ContextPool::runs_alone(strand)});
  });
  auto got = seen.get_future();
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(got.get(), (std::array<bool, 3>{true, false, false}));
  EXPECT_FALSE(ContextPool::runs_alone(first)) << "the test's own thread runs no context";
  (*pool)->stop();
}

TEST(ContextPool, ConnectionsOfAListenerRunOnThePool) {
  auto pool = ContextPool::start(2);
  ASSERT_TRUE(pool.has_value());
  ContextPool* contexts = pool->get();
  std::atomic<int> on_pool{0};
  std::atomic<int> elsewhere{0};
  // Two calls on a pool of two yield both executors, which the request handler compares with its
  // own.
  std::vector<boost::asio::any_io_executor> executors = {contexts->next(), contexts->next()};
  http::ServeOptions options;
  options.connection_executor = [contexts] { return contexts->next(); };
  {
    // The inner block ends the server before the counters are read and while the pool its callback
    // points to still exists.
    http::testing::TestServer server(
        [&](http::Request&) -> boost::asio::awaitable<http::Response> {
          const auto here = co_await boost::asio::this_coro::executor;
          (here == executors[0] || here == executors[1] ? on_pool : elsewhere)++;
          co_return http::Response(boost::beast::http::status::ok, "ok");
        },
        options);
    for (int i = 0; i < 4; ++i) {
      // A new client for each request opens a new connection, so the executor is chosen four times
      // rather than once.
      http::testing::Client client(server.port);
      auto answer = client.exchange(boost::beast::http::verb::get, "/");
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->result_int(), 200u);
    }
  }
  EXPECT_EQ(on_pool.load(), 4);
  EXPECT_EQ(elsewhere.load(), 0);
}

}  // namespace
}  // namespace korvel::base

// Helpers for the async tests: an io_context driven by several threads with an overall
// deadline, and spawning coroutines whose escaping exceptions fail the test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvel::base::testing {

// Fails the current test with the message of an exception that escaped a coroutine.
inline void fail_on_exception(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    ADD_FAILURE() << "coroutine threw: " << x.what();
  } catch (...) {
    ADD_FAILURE() << "coroutine threw";
  }
}

inline void spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(ex, std::move(task), fail_on_exception);
}

inline void spawn(boost::asio::io_context& io, boost::asio::awaitable<void> task) {
  spawn(io.get_executor(), std::move(task));
}

// Runs every handler that is ready, also after the context had run out of work.
inline void run_ready(boost::asio::io_context& io) {
  io.restart();
  io.poll();
}

// Lets other handlers run before the coroutine goes on.
inline boost::asio::awaitable<void> yield() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

// An io_context run by several threads until it runs out of work.
class ThreadedContext {
 public:
  explicit ThreadedContext(int threads = 8) : io_(threads), threads_(threads) {}

  boost::asio::io_context& io() { return io_; }
  boost::asio::io_context::executor_type executor() { return io_.get_executor(); }

  // Runs until the work is done, however long that takes: for tests that tell a stall
  // apart themselves and then end their own work.
  void run_to_end() {
    std::vector<std::thread> workers;
    for (int i = 0; i < threads_; ++i)
      workers.emplace_back([&] { io_.run(); });
    for (auto& t : workers)
      t.join();
  }

  // False when the work was not done within `limit`: the context is then stopped.
  bool run(std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::mutex mutex;
    std::condition_variable finished_cv;
    int finished = 0;
    std::vector<std::thread> workers;
    for (int i = 0; i < threads_; ++i) {
      workers.emplace_back([&] {
        io_.run();
        std::lock_guard lock(mutex);
        ++finished;
        finished_cv.notify_all();
      });
    }
    bool in_time = false;
    {
      std::unique_lock lock(mutex);
      in_time = finished_cv.wait_for(lock, limit, [&] { return finished == threads_; });
      if (!in_time) {
        io_.stop();
        // Threads blocked outside the context (a deadlock) would hang the whole run.
        if (!finished_cv.wait_for(lock, std::chrono::seconds(5),
                                  [&] { return finished == threads_; })) {
          std::fprintf(stderr, "io threads are stuck outside the context\n");
          std::abort();
        }
      }
    }
    for (auto& t : workers)
      t.join();
    return in_time;
  }

 private:
  boost::asio::io_context io_;
  int threads_;
};

// A few strands of one context, handed out in turn. Coroutines whose operations are cancelled
// by a race (`a || b`) run on a strand: asio delivers that cancellation in order with them
// only there. Sharing a strand among many also keeps its queue busy, which widens the gap
// between a waiter being served and it resuming.
class Strands {
 public:
  Strands(boost::asio::io_context& io, int count) {
    for (int i = 0; i < count; ++i)
      strands_.push_back(boost::asio::make_strand(io));
  }
  boost::asio::any_io_executor next() { return strands_[next_++ % strands_.size()]; }

 private:
  std::vector<boost::asio::strand<boost::asio::io_context::executor_type>> strands_;
  std::size_t next_ = 0;
};

// A per-thread random source for short, varied delays.
inline std::chrono::microseconds random_delay(int max_us) {
  thread_local std::minstd_rand random(std::random_device{}());
  return std::chrono::microseconds(std::uniform_int_distribution<int>(0, max_us)(random));
}

}  // namespace korvel::base::testing

#include "korvel/base/blocking.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <openssl/crypto.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvel::base {
namespace {

class SharedPool {
 public:
  SharedPool() : pool_((init_crypto(), std::max(4u, std::thread::hardware_concurrency()))) {}
  // Unlike the pool's own destructor, which drops queued work, let every job finish.
  ~SharedPool() { pool_.join(); }

  boost::asio::thread_pool& get() { return pool_; }

 private:
  // Jobs draw random bytes and hashes on the pool threads. Initialising OpenSSL (with its
  // configuration) before the threads exist keeps its one-time set-up off them, and registers
  // its exit clean-up before the pool's, so the pool joins first; otherwise the per-thread
  // state made on pool threads is left behind at exit.
  static void init_crypto() { OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr); }

  boost::asio::thread_pool pool_;
};

// The jobs between their post to the pool and the end of their hand-back. Never destroyed:
// jobs may still end during exit.
class InFlight {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void done() {
    std::lock_guard lock(mutex_);
    if (--count_ == 0) idle_.notify_all();
  }
  bool wait(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, limit, [&] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t count_ = 0;
};

InFlight& in_flight() {
  static auto* jobs = new InFlight();
  return *jobs;
}

}  // namespace

bool wait_for_blocking_jobs(std::chrono::steady_clock::duration limit) {
  return in_flight().wait(limit);
}

boost::asio::thread_pool& blocking_pool() {
  static SharedPool pool;
  return pool.get();
}

namespace detail {

boost::asio::awaitable<void> run_on_pool(boost::asio::thread_pool& pool, BlockingJob job) {
  // Not a coroutine itself: the initiating lambda must not live in a co_await operand
  // (korvel/base/error.hpp).
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      [&pool, job](auto handler) {
        boost::asio::any_io_executor caller = boost::asio::get_associated_executor(handler);
        in_flight().add();
        boost::asio::post(pool, [job, handler = std::move(handler),
                                 work = boost::asio::make_work_guard(caller)]() mutable {
          job.call(job.target);
          {
            // The caller resumes on its own executor, never on the pool thread. The work
            // guard goes along and ends there: ended here, after the post, it could reach a
            // context that the resumed caller has finished and destroyed meanwhile.
            const boost::asio::any_io_executor executor = work.get_executor();
            boost::asio::post(executor, [handler = std::move(handler), work = std::move(work)]()
                                            mutable { std::move(handler)(); });
          }
          // Nothing of the caller's context is touched after this.
          in_flight().done();
        });
      },
      boost::asio::use_awaitable);
}

}  // namespace detail
}  // namespace korvel::base

// A set of single-threaded io_contexts, each run by its own thread, for work that is spread
// by hand: each accepted connection lives on one context, so its steps never hand over
// between threads and need no strand.
//
// `next()` may be called from any thread. `stop()` (also run by the destructor) stops every
// context, abandoning what is still queued on it, and joins the threads; the owner calls it
// once the work placed on the contexts has ended.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "korvel/base/error.hpp"

namespace korvel::base {

class ContextPool {
 public:
  ContextPool() = default;
  ContextPool(const ContextPool&) = delete;
  ContextPool& operator=(const ContextPool&) = delete;
  ~ContextPool();

  // Starts `size` contexts (at least one) with a thread each; "RUNTIME_UNAVAILABLE" when a
  // thread cannot be started (those started are stopped again).
  static Result<std::unique_ptr<ContextPool>> start(std::size_t size);

  // The executor of the next context, round robin.
  boost::asio::any_io_executor next();
  std::size_t size() const { return contexts_.size(); }

  // True when `executor` is that of a pool context (of any pool) and the calling thread is
  // the one that runs it: what is started there from this thread needs no strand.
  static bool runs_alone(const boost::asio::any_io_executor& executor);

  void stop();

 private:
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> turn_{0};
};

}  // namespace korvel::base

#include "korvel/base/async/context_pool.hpp"

#include <system_error>

#include <boost/asio/steady_timer.hpp>

namespace korvel::base {
namespace {

// The context this thread runs, when it is a pool's thread.
thread_local const boost::asio::io_context* own_context = nullptr;

}  // namespace

Result<std::unique_ptr<ContextPool>> ContextPool::start(std::size_t size) {
  auto pool = std::make_unique<ContextPool>();
  try {
    for (std::size_t i = 0; i < std::max<std::size_t>(size, 1); ++i) {
      // Hint 1: one thread runs each context, so asio skips its own locking.
      pool->contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
      // A timer makes the context's reactor now, so the descriptors it holds are taken at
      // start and not with its first connection (the descriptor reserve counts on that).
      boost::asio::steady_timer warm(*pool->contexts_.back());
      pool->guards_.push_back(boost::asio::make_work_guard(*pool->contexts_.back()));
    }
    for (auto& context : pool->contexts_) {
      pool->threads_.emplace_back([io = context.get()] {
        own_context = io;
        io->run();
      });
    }
  } catch (const std::exception&) {
    pool->stop();
    return fail("RUNTIME_UNAVAILABLE");
  }
  return pool;
}

ContextPool::~ContextPool() {
  stop();
}

boost::asio::any_io_executor ContextPool::next() {
  const std::size_t i = turn_.fetch_add(1, std::memory_order_relaxed) % contexts_.size();
  return contexts_[i]->get_executor();
}

bool ContextPool::runs_alone(const boost::asio::any_io_executor& executor) {
  const auto* target = executor.target<boost::asio::io_context::executor_type>();
  return target != nullptr && own_context != nullptr && &target->context() == own_context;
}

void ContextPool::stop() {
  guards_.clear();
  for (auto& context : contexts_)
    context->stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

}  // namespace korvel::base

#include "korvel/base/async/context_pool.hpp"

#include <system_error>

#include <boost/asio/steady_timer.hpp>

namespace korvel::base {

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
      pool->threads_.emplace_back([io = context.get()] { io->run(); });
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

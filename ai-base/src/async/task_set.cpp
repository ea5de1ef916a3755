#include "korvel/base/async/task_set.hpp"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <typeinfo>
#include <unordered_map>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "wait_queue.hpp"

namespace korvel::base {
namespace {

struct TaskEntry {
  explicit TaskEntry(const boost::asio::any_io_executor& ex)
      : strand(boost::asio::make_strand(ex)) {}

  boost::asio::strand<boost::asio::any_io_executor> strand;
  // Bound to the task's co_spawn; emitted only on the task's strand.
  boost::asio::cancellation_signal signal;
};

}  // namespace

struct TaskSet::State : detail::WaitQueue {
  explicit State(boost::asio::any_io_executor ex) : executor(std::move(ex)) {}

  boost::asio::any_io_executor executor;
  std::unordered_map<std::uint64_t, std::shared_ptr<TaskEntry>> tasks;
  std::uint64_t next_id = 0;
  bool aborted = false;
  std::atomic<std::size_t> failures{0};

  static bool spawn(const std::shared_ptr<State>& self, boost::asio::awaitable<void> task) {
    std::lock_guard lock(self->mutex_);
    if (self->aborted) return false;
    const auto id = self->next_id++;
    auto entry = std::make_shared<TaskEntry>(self->executor);
    auto position = self->tasks.emplace(id, entry).first;
    try {
      // Started from the task's strand, never inline here (the caller may hold what the
      // task takes); an abort emitted later on that strand finds the cancellation slot bound.
      auto strand = entry->strand;
      boost::asio::post(strand,
                        [self, id, entry = std::move(entry), task = std::move(task)]() mutable {
                          start(self, id, entry, std::move(task));
                        });
    } catch (...) {
      self->tasks.erase(position);
      throw;
    }
    return true;
  }

  // Runs on the task's strand.
  static void start(const std::shared_ptr<State>& self, std::uint64_t id,
                    const std::shared_ptr<TaskEntry>& entry, boost::asio::awaitable<void> task) {
    bool skip = false;
    {
      std::lock_guard lock(self->mutex_);
      skip = self->aborted;
    }
    if (skip) {
      self->finish(id);
      return;
    }
    boost::asio::co_spawn(
        entry->strand, run(std::move(task), self),
        boost::asio::bind_cancellation_slot(entry->signal.slot(),
                                            [self, id](std::exception_ptr) { self->finish(id); }));
  }

  static boost::asio::awaitable<void> run(boost::asio::awaitable<void> task,
                                          std::shared_ptr<State> self) {
    std::exception_ptr error;
    try {
      co_await std::move(task);
    } catch (...) {
      error = std::current_exception();
    }
    if (error) {
      if (const char* type = failure_type(error)) self->task_failed(type);
    }
  }

  // The exception's type, or null when it reports cancellation: operation_aborted, also
  // first among several, as asio's `a || b` reports both sides being cancelled.
  static const char* failure_type(const std::exception_ptr& error) {
    try {
      std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
      return e.code() == boost::asio::error::operation_aborted ? nullptr : typeid(e).name();
    } catch (const boost::asio::multiple_exceptions& e) {
      return failure_type(e.first_exception()) ? typeid(e).name() : nullptr;
    } catch (const std::exception& e) {
      return typeid(e).name();
    } catch (...) {
      return "unknown";
    }
  }

  void task_failed(const char* type) {
    failures.fetch_add(1);
    // The exception's text may quote input, so only its type is written.
    std::fprintf(stderr, "korvel: a task ended with an exception of type %s\n", type);
  }

  // Runs on the task's strand, from inside its co_spawn (or from `start`).
  void finish(std::uint64_t id) {
    detail::Wakeups wakeups;
    std::shared_ptr<TaskEntry> entry;
    {
      std::lock_guard lock(mutex_);
      auto it = tasks.find(id);
      entry = std::move(it->second);
      tasks.erase(it);
      if (tasks.empty())
        while (!waiters_.empty())
          wakeups.grant(pop_front_locked());
    }
    // co_spawn is still unwinding the task and its cancellation state lives in the entry's
    // signal: release the entry on a later turn of the strand.
    auto strand = entry->strand;
    boost::asio::post(strand, [entry = std::move(entry)] {});
  }

  void abort() {
    std::lock_guard lock(mutex_);
    aborted = true;
    for (auto& [id, entry] : tasks) {
      boost::asio::post(entry->strand,
                        [entry] { entry->signal.emit(boost::asio::cancellation_type::terminal); });
    }
  }

  bool idle() {
    std::lock_guard lock(mutex_);
    return tasks.empty();
  }

  std::size_t size() {
    std::lock_guard lock(mutex_);
    return tasks.size();
  }

  void start_join(detail::WaitHandler handler, const boost::asio::any_io_executor& ex) {
    detail::Wakeups wakeups;
    std::lock_guard lock(mutex_);
    auto w = detail::make_waiter(std::move(handler), ex);
    if (tasks.empty())
      grant_now_locked(w, wakeups);
    else
      enqueue_locked(w);
  }
};

TaskSet::TaskSet(boost::asio::any_io_executor executor)
    : state_(std::make_shared<State>(std::move(executor))) {}

TaskSet::~TaskSet() {
  state_->abort();
}

bool TaskSet::spawn(boost::asio::awaitable<void> task) {
  return State::spawn(state_, std::move(task));
}

void TaskSet::abort() {
  state_->abort();
}

boost::asio::awaitable<void> TaskSet::join() {
  auto state = state_;
  if (state->idle()) co_return;
  co_await detail::async_wait(state.get(), &State::start_join);
}

std::size_t TaskSet::size() const {
  return state_->size();
}

std::size_t TaskSet::failed() const {
  return state_->failures.load();
}

}  // namespace korvel::base

// A set of running coroutine tasks that can be aborted and joined.
//
// Each task runs on its own strand of the set's executor (so cancellation reaches it in
// order with its own steps); `spawn` never runs it inline. A task leaves the set when it
// ends. `abort()` cancels every task through asio per-operation cancellation: the operation
// a running task waits in ends with operation_aborted, and so does its next one; a task not
// started yet never starts, nor does any spawned later. `join()` completes once no task is
// left. Destroying the set aborts what remains; the tasks then finish on their own. An
// exception escaping a task, other than one reporting cancellation (operation_aborted), is
// caught at the task's edge, its type written to standard error and counted in `failed()`.
// Every member may be called from any thread, including from the tasks themselves.
//
// The strands also let a task race waits (`a || b`) safely on a context run by several
// threads: asio delivers that cancellation in order with the coroutine only on a strand.
#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace korvel::base {

class TaskSet {
 public:
  explicit TaskSet(boost::asio::any_io_executor executor);
  ~TaskSet();
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // Starts `task`; false (and `task` is dropped unstarted) once the set was aborted.
  bool spawn(boost::asio::awaitable<void> task);
  void abort();
  // Completes when no task is running (at once when none is). Honours asio per-operation
  // cancellation (throws operation_aborted).
  boost::asio::awaitable<void> join();

  std::size_t size() const;
  std::size_t failed() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace korvel::base

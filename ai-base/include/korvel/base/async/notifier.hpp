// A wake-up signal for one task at a time.
//
// `notify()` resumes the longest-waiting task in `wait()`; with no task waiting it keeps one
// pending wake-up (several notifies still keep only one) that the next `wait()` consumes at
// once. A waiter cancelled before it resumed passes its wake-up on. The owner keeps the
// Notifier alive while tasks wait on it; every member may be called from any thread.
//
// Waits honour asio per-operation cancellation. As for any asio operation, a wait cancelled
// from another thread (say by losing an `a || b` race on a context run by several threads)
// needs its coroutine on a strand; TaskSet tasks are.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace korvel::base {

class Notifier {
 public:
  Notifier();
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  void notify();
  // Honours asio per-operation cancellation (throws operation_aborted).
  boost::asio::awaitable<void> wait();

 private:
  struct Core;
  std::unique_ptr<Core> core_;
};

}  // namespace korvel::base

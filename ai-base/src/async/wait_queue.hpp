// Internal: the bookkeeping of suspended waiters shared by the async primitives.
//
// A primitive's core derives from WaitQueue and guards its own state with `mutex_`. A
// waiting operation becomes a Waiter: queued in `waiters_`, later granted (or aborted), and
// then resumed by a job posted to the waiter's own executor once the core's lock has been
// released. Cancellation through the waiter's asio cancellation slot removes a queued waiter;
// one that was already granted but has not resumed yet is revoked instead, and the core
// passes what it was given on (`revoked_locked`), so nothing meant for someone else is lost.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace korvel::base::detail {

using WaitHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

struct Waiter {
  // queued -> granted -> done: resumed with success.
  // queued -> done: aborted (cancelled while queued, or its primitive went away).
  // granted -> revoked: cancelled before it resumed; resumed with operation_aborted.
  enum class State { queued, granted, revoked, done };

  Waiter(WaitHandler h, const boost::asio::any_io_executor& ex);
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  virtual ~Waiter();

  // Run on the waiter's executor just before its handler, whatever the outcome.
  virtual void before_resume() {}

  WaitHandler handler;
  // The waiter's own executor, counted as outstanding work while it waits.
  boost::asio::any_io_executor executor;
  std::atomic<State> state{State::queued};
  std::list<std::shared_ptr<Waiter>>::iterator position;  // valid while queued
};

// Waiters to resume once the core's lock is released: declare it before the lock guard so
// that its destructor, which posts the resumptions, runs after the unlock.
class Wakeups {
 public:
  Wakeups() = default;
  Wakeups(const Wakeups&) = delete;
  Wakeups& operator=(const Wakeups&) = delete;
  ~Wakeups();

  void grant(std::shared_ptr<Waiter> w);
  void abort(std::shared_ptr<Waiter> w);

 private:
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

class WaitQueue {
 public:
  WaitQueue() = default;
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;
  // Waiters still queued are resumed with operation_aborted.
  virtual ~WaitQueue();

  // Called from a waiter's cancellation slot.
  void cancel(const std::shared_ptr<Waiter>& w);

 protected:
  // All of these need `mutex_` held.
  void enqueue_locked(const std::shared_ptr<Waiter>& w);
  // Grants a waiter that never queued; it can still be revoked until it resumes.
  void grant_now_locked(const std::shared_ptr<Waiter>& w, Wakeups& wakeups);
  std::shared_ptr<Waiter> pop_front_locked();

  // A queued waiter was cancelled and has left the queue.
  virtual void removed_locked(Wakeups&) {}
  // A granted waiter was cancelled before it resumed: pass on what it was given.
  virtual void revoked_locked(Waiter&, Wakeups&) {}

  std::mutex mutex_;
  std::list<std::shared_ptr<Waiter>> waiters_;

 private:
  void watch_cancellation(const std::shared_ptr<Waiter>& w);
};

// The awaitable of one waiting operation: at the co_await, `(core->*start)(handler,
// executor, args...)` hands the handler to the core. The awaitable throws operation_aborted
// when cancelled.
//
// Callers pass a member function here rather than a lambda, which would be made in a
// co_await operand (korvel/base/error.hpp).
template <class Core, class Start, class... Args>
auto async_wait(Core* core, Start start, Args... args) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                     void(boost::system::error_code)>(
      [core, start, args...](auto handler) {
        boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler);
        (core->*start)(WaitHandler(std::move(handler)), ex, args...);
      },
      boost::asio::use_awaitable);
}

template <class W = Waiter, class... Args>
std::shared_ptr<W> make_waiter(WaitHandler handler, const boost::asio::any_io_executor& ex,
                               Args&&... args) {
  return std::make_shared<W>(std::move(handler), ex, std::forward<Args>(args)...);
}

}  // namespace korvel::base::detail

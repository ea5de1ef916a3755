// A change counter that many coroutines can wait on.
//
// A `ChangeSignal` is a cheap handle to one shared state (copying one is a reference-count
// increment; the state lives as long as the last handle). `announce()` counts one change and
// resumes every task waiting in `wait_past`. A waiter names the count it last saw, so a
// change announced between its look at the watched thing and its wait is never missed: the
// wait then completes at once. Every member may be called from any thread.
//
// Waits honour asio per-operation cancellation. As for any asio operation, a wait cancelled
// from another thread (say by losing an `a || b` race on a context run by several threads)
// needs its coroutine on a strand; connection and TaskSet tasks are.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace korvel::base {

class Clock;

namespace detail {
struct ChangeState;
}

class ChangeSignal {
 public:
  ChangeSignal();
  // Copied, never emptied: a moved-from handle still shares the state.
  ChangeSignal(const ChangeSignal&) = default;
  ChangeSignal& operator=(const ChangeSignal&) = default;

  // How many changes have been announced.
  std::uint64_t version() const noexcept;
  void announce();
  // Completes once version() differs from `seen`. Throws operation_aborted when cancelled.
  boost::asio::awaitable<void> wait_past(std::uint64_t seen) const;
  // wait_past with a deadline on `clock`: true once version() differs from `seen`, false once
  // the deadline has passed first (a change may have come at the same moment: look again).
  // One wait and, on the system clock, one timer of the caller's executor: no race of two
  // tasks, which would cost more than the wake-up itself on a path taken per streamed token.
  // Throws operation_aborted when cancelled.
  boost::asio::awaitable<bool> wait_past_until(
      std::uint64_t seen, const Clock& clock, std::chrono::steady_clock::time_point deadline) const;

 private:
  std::shared_ptr<detail::ChangeState> state_;
};

}  // namespace korvel::base

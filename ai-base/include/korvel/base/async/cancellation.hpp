// A one-shot cancellation flag that coroutines can wait for.
//
// A `CancellationSource` and the `CancellationToken`s it hands out are cheap handles to one
// shared state (copying one is a reference-count increment); the state lives as long as the
// last handle. Once cancelled it stays cancelled: every task waiting in `wait()` resumes, and
// later waits complete at once. Every member may be called from any thread.
//
// Waits honour asio per-operation cancellation. As for any asio operation, a wait cancelled
// from another thread (say by losing an `a || b` race on a context run by several threads)
// needs its coroutine on a strand; TaskSet tasks are.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace korvel::base {

namespace detail {
struct CancellationState;
}

class CancellationToken {
 public:
  bool is_cancelled() const noexcept;
  // Completes once the source is cancelled. The wait itself honours asio per-operation
  // cancellation (it then throws operation_aborted) without touching the source.
  boost::asio::awaitable<void> wait() const;

 private:
  friend class CancellationSource;
  explicit CancellationToken(std::shared_ptr<detail::CancellationState> state);

  std::shared_ptr<detail::CancellationState> state_;
};

class CancellationSource {
 public:
  CancellationSource();

  // Idempotent.
  void cancel();
  bool is_cancelled() const noexcept;
  CancellationToken token() const;

 private:
  std::shared_ptr<detail::CancellationState> state_;
};

}  // namespace korvel::base

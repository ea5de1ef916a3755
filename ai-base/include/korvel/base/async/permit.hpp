// A counting semaphore: at most `count` holders at once; waiters are suspended coroutines.
//
// Waiters are served in arrival order; `try_acquire` never jumps that queue. A `Guard` holds
// one permit and gives it back when destroyed or released; it can be moved into other work
// (a blocking job, say) and released on any thread. A waiter cancelled after it was given a
// permit but before it resumed passes it on. The owner keeps the Permit alive while tasks
// wait on it or hold a Guard; every member may be called from any thread.
//
// Waits honour asio per-operation cancellation. As for any asio operation, a wait cancelled
// from another thread (say by losing an `a || b` race on a context run by several threads)
// needs its coroutine on a strand; TaskSet tasks are.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "korvel/base/async/release_guard.hpp"

namespace korvel::base {

class Permit {
  void give_back() noexcept;

 public:
  using Guard = ReleaseGuard<Permit, &Permit::give_back>;

  explicit Permit(std::size_t count);
  ~Permit();
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;

  // Honours asio per-operation cancellation (throws operation_aborted, holding nothing).
  boost::asio::awaitable<Guard> acquire();
  std::optional<Guard> try_acquire();

 private:
  struct Core;

  std::unique_ptr<Core> core_;
};

}  // namespace korvel::base

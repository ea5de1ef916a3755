// Running one step of a coroutine on another executor.
//
// `run_on(executor, step)` starts `step` on `executor` and completes, on the caller's own
// executor, with what the step returned or threw. A cancellation of the caller (say, losing an
// `a || b` race) is handed to the step on the step's executor, where it is safe to act on.
// The caller keeps what the step refers to alive until it completes, as for any co_await.
#pragma once

#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvel::base {

// The caller's cancellation goes through a signal the handler owns a share of: asio's own
// forwarding across executors (co_spawn with the caller's slot) fires on the step's executor
// later and may find the step gone.
template <class T, class Executor>
boost::asio::awaitable<T> run_on(Executor executor, boost::asio::awaitable<T> step) {
  namespace asio = boost::asio;
  auto signal = std::make_shared<asio::cancellation_signal>();
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot caller = state.slot();
  if (caller.is_connected()) {
    caller.assign([signal, executor](asio::cancellation_type type) {
      asio::dispatch(executor, [signal, type] { signal->emit(type); });
    });
  }
  // Named, not made in the co_await operand (korvel/base/error.hpp).
  auto token = asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable);
  auto spawned = asio::co_spawn(executor, std::move(step), std::move(token));
  co_return co_await std::move(spawned);
}

}  // namespace korvel::base

// Blocking work off the I/O threads: `co_await run_blocking(pool, fn)` runs `fn` once on a
// thread of `pool` and resumes the caller on its own executor with fn's result (void and
// move-only results included); an exception thrown by fn is rethrown in the caller.
//
// The caller stays suspended until fn has ended, also when it is cancelled meanwhile (fn may
// therefore refer to the caller's locals); its executor counts as busy for that time. `fn` is
// moved into the caller's frame and run from the pool thread, so what it shares with others
// must be thread-safe. Both functions may be called from any thread.
#pragma once

#include <chrono>
#include <concepts>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

namespace korvel::base {

// The process-wide pool for blocking work: created on first use; at exit it finishes the
// work it was given and joins its threads.
boost::asio::thread_pool& blocking_pool();

// Waits until no job given to run_blocking is still running or about to hand its caller back,
// at most `limit`; true when none is. Each job hands its caller back to the caller's executor
// once it has run: a program ending its event loops waits here first, so that no job reaches
// a context destroyed meanwhile (the resumption may still be queued there; destroying the
// context then destroys it, as for any queued handler).
bool wait_for_blocking_jobs(std::chrono::steady_clock::duration limit);

namespace detail {

// A borrowed, type-erased `void() noexcept` callable.
struct BlockingJob {
  void* target;
  void (*call)(void*) noexcept;
};

boost::asio::awaitable<void> run_on_pool(boost::asio::thread_pool& pool, BlockingJob job);

}  // namespace detail

template <class Fn>
requires std::invocable<Fn&&> boost::asio::awaitable<std::invoke_result_t<Fn&&>> run_blocking(
    boost::asio::thread_pool& pool, Fn fn) {
  using R = std::invoke_result_t<Fn&&>;
  static_assert(!std::is_reference_v<R>, "run_blocking returns values, not references");

  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;
  auto run = [&]() noexcept {
    try {
      if constexpr (std::is_void_v<R>) {
        std::invoke(std::move(fn));
        result.emplace(true);
      } else {
        result.emplace(std::invoke(std::move(fn)));
      }
    } catch (...) {
      error = std::current_exception();
    }
  };
  // Named, not made in the co_await operand (korvel/base/error.hpp).
  const detail::BlockingJob job{
      &run, [](void* target) noexcept { (*static_cast<decltype(run)*>(target))(); }};
  co_await detail::run_on_pool(pool, job);
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace korvel::base

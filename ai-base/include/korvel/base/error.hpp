// Error values and result propagation.
//
// `Error` is a system code (upper snake case, e.g. "STORAGE_UNAVAILABLE") and the HTTP
// status chosen where the error is made (0 when none applies). Error texts never carry
// input or secrets. `Result<T>` is the return type of every fallible operation; no
// exception crosses a module boundary. Plain values: safe to copy between threads.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace korvel::base {

struct Error {
  std::string code;
  std::uint16_t status = 0;

  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

// The failure branch of a Result, for `return fail("CODE", 400);`: the one way an error is
// made where it is detected.
inline std::unexpected<Error> fail(std::string_view code, std::uint16_t status = 0) {
  return std::unexpected(Error{std::string(code), status});
}

}  // namespace korvel::base

#define KORVEL_DETAIL_CAT2(a, b) a##b
#define KORVEL_DETAIL_CAT(a, b) KORVEL_DETAIL_CAT2(a, b)

// Evaluates an expected-like expression; on failure returns its error from the enclosing
// function, otherwise yields the value. Works with any std::expected error type.
#define KORVEL_TRY(expr) KORVEL_TRY_MAP(expr, ::korvel::base::detail::same_error)

// `KORVEL_TRY_MAP(expr, mapping)`: KORVEL_TRY for a call whose error type is not the
// enclosing function's. On failure it returns `mapping(error)`, e.g. a platform error
// turned into a system code:
//   std::string text = KORVEL_TRY_MAP(platform::read_all(fd), storage::storage_error);
// `mapping` is a function or callable object (a lambda may hold commas) taking the error as
// an rvalue and returning the enclosing function's error type; it is evaluated only on the
// failure path.
#define KORVEL_TRY_MAP(expr, ...)                                                       \
  __extension__({                                                                       \
    auto&& korvel_try_result_ = (expr);                                                 \
    if (!korvel_try_result_)                                                            \
      return ::std::unexpected((__VA_ARGS__)(::std::move(korvel_try_result_).error())); \
    ::std::move(korvel_try_result_).value();                                            \
  })

namespace korvel::base::detail {
// KORVEL_TRY's mapping: the error as it is.
template <class E>
E&& same_error(E&& error) {
  return static_cast<E&&>(error);
}
}  // namespace korvel::base::detail

// The coroutine rules of this code base, for GCC 12, the compiler it is built with:
// - a temporary or lambda made inside a co_await operand, or the result of a conditional
//   whose branches co_await, is destroyed twice: name it in a statement of its own first
//   (the sites say "Named" and point here);
// - `co_await` inside a statement expression crashes the compiler: KORVEL_CO_TRY's `expr`
//   must not contain co_await; KORVEL_CO_TRY_AWAIT is for that.
//
// The coroutine form of KORVEL_TRY.
#define KORVEL_CO_TRY(expr) KORVEL_CO_TRY_MAP(expr, ::korvel::base::detail::same_error)

// The coroutine form of KORVEL_TRY_MAP: co_returns `mapping(error)` on failure.
#define KORVEL_CO_TRY_MAP(expr, ...)                                                       \
  __extension__({                                                                          \
    auto&& korvel_try_result_ = (expr);                                                    \
    if (!korvel_try_result_)                                                               \
      co_return ::std::unexpected((__VA_ARGS__)(::std::move(korvel_try_result_).error())); \
    ::std::move(korvel_try_result_).value();                                               \
  })

// `KORVEL_CO_TRY_AWAIT(auto value, co_await op());` declares (or assigns) `value` from the
// awaited result, or co_returns its error.
#define KORVEL_CO_TRY_AWAIT(lhs, expr) \
  KORVEL_CO_TRY_AWAIT_MAP(lhs, expr, ::korvel::base::detail::same_error)

// `KORVEL_CO_TRY_AWAIT_MAP(auto value, co_await op(), mapping);` as KORVEL_CO_TRY_AWAIT,
// co_returning `mapping(error)` on failure.
#define KORVEL_CO_TRY_AWAIT_MAP(lhs, expr, ...)                                                \
  auto KORVEL_DETAIL_CAT(korvel_try_awaited_, __LINE__) = (expr);                              \
  if (!KORVEL_DETAIL_CAT(korvel_try_awaited_, __LINE__))                                       \
    co_return ::std::unexpected(                                                               \
        (__VA_ARGS__)(::std::move(KORVEL_DETAIL_CAT(korvel_try_awaited_, __LINE__)).error())); \
  lhs = ::std::move(KORVEL_DETAIL_CAT(korvel_try_awaited_, __LINE__)).value()

// `KORVEL_CO_CHECK(co_await op());` co_returns the error of an awaited result whose value
// is not needed (or is void).
#define KORVEL_CO_CHECK(expr) KORVEL_CO_CHECK_MAP(expr, ::korvel::base::detail::same_error)

// `KORVEL_CO_CHECK_MAP(co_await op(), mapping);` as KORVEL_CO_CHECK, co_returning
// `mapping(error)` on failure.
#define KORVEL_CO_CHECK_MAP(expr, ...)                                                       \
  do {                                                                                       \
    auto korvel_check_result_ = (expr);                                                      \
    if (!korvel_check_result_)                                                               \
      co_return ::std::unexpected((__VA_ARGS__)(::std::move(korvel_check_result_).error())); \
  } while (false)

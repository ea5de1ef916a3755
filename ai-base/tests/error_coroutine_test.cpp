/*
 * Checks that the coroutine forms of the try macros hand on a success value and leave the
 * coroutine at the first failure. Each test awaits a three-step pipeline on a fresh io_context,
 * with a table choosing which steps fail, then compares the outcome and a counter. The first
 * pipeline's steps fail with Result errors directly; the second's return LowError, which is mapped
 * on the way out. Success gives 1 + 20 = 21 in both.
 */
#include "korvel/base/error.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <string>

#include "async_test_support.hpp"

namespace korvel::base {
namespace {

namespace asio = boost::asio;

// Which steps fail, and how many steps ran.
struct Plan {
  bool parse_ok = true;
  bool fetch_ok = true;
  bool check_ok = true;
  int steps = 0;
};

Result<int> parse(Plan& plan) {
  // Counted before the failure test, so a failing step counts itself: a failed fetch leaves steps
  // at 2.
  ++plan.steps;
  if (!plan.parse_ok) return fail("BAD_INPUT", 400);
  return 1;
}

asio::awaitable<Result<std::unique_ptr<int>>> fetch(Plan& plan) {
  ++plan.steps;
  if (!plan.fetch_ok) co_return fail("UPSTREAM_FAILED", 502);
  co_return std::make_unique<int>(20);
}

asio::awaitable<Result<void>> check(Plan& plan) {
  ++plan.steps;
  if (!plan.check_ok) co_return fail("CONFLICT", 409);
  co_return Result<void>{};
}

asio::awaitable<Result<int>> pipeline(Plan& plan) {
  const int base = KORVEL_CO_TRY(parse(plan));
  // The value is a move-only unique_ptr, so it has to reach fetched without a copy.
  KORVEL_CO_TRY_AWAIT(auto fetched, co_await fetch(plan));
  KORVEL_CO_CHECK(co_await check(plan));
  co_return base + *fetched;
}

asio::awaitable<void> run_pipeline(Plan& plan, Result<int>& result) {
  result = co_await pipeline(plan);
}

TEST(CoroutineTryTest, PropagatesTheFirstFailureAndStopsThere) {
  struct Case {
    Plan plan;
    Result<int> expected;
    int steps;
  };
  const Case cases[] = {
      {{}, 21, 3},
      {{.parse_ok = false}, fail("BAD_INPUT", 400), 1},
      {{.fetch_ok = false}, fail("UPSTREAM_FAILED", 502), 2},
      {{.check_ok = false}, fail("CONFLICT", 409), 3},
      {{.parse_ok = false, .fetch_ok = false}, fail("BAD_INPUT", 400), 1},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    // The table is const and the steps write to their plan, so each case counts from 0 on its own
    // copy.
    Plan plan = c.plan;
    // No case expects this error, so a pipeline that never finishes fails the comparison.
    Result<int> result = fail("NOT_RUN");
    testing::spawn(io, run_pipeline(plan, result));
    io.run();
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(plan.steps, c.steps);
  }
}

// A lower layer's error, turned into a system code by the coroutine's mapping.
struct LowError {
  int number = 0;
};

std::expected<int, LowError> low(int number) {
  if (number != 0) return std::unexpected(LowError{number});
  return 1;
}

asio::awaitable<std::expected<std::unique_ptr<int>, LowError>> low_fetch(int number) {
  if (number != 0) co_return std::unexpected(LowError{number});
  co_return std::make_unique<int>(20);
}

asio::awaitable<std::expected<void, LowError>> low_check(int number) {
  if (number != 0) co_return std::unexpected(LowError{number});
  co_return std::expected<void, LowError>{};
}

int mapped = 0;  // how often a mapping ran

Error to_error(LowError error) {
  ++mapped;
  return {"LOW_" + std::to_string(error.number), 500};
}

asio::awaitable<Result<int>> mapped_pipeline(int parse, int fetch, int check) {
  const int base = KORVEL_CO_TRY_MAP(low(parse), to_error);
  KORVEL_CO_TRY_AWAIT_MAP(auto fetched, co_await low_fetch(fetch), to_error);
  // A lambda serves as well as a function.
  KORVEL_CO_CHECK_MAP(co_await low_check(check), [](LowError error) {
    ++mapped;
    return Error{"CHECK", static_cast<std::uint16_t>(error.number)};
  });
  co_return base + *fetched;
}

TEST(CoroutineTryTest, MapFormsMapOnlyTheFirstFailure) {
  struct Case {
    int parse, fetch, check;
    Result<int> expected;
  };
  const Case cases[] = {
      {0, 0, 0, 21},
      {28, 0, 0, fail("LOW_28", 500)},
      {0, 13, 0, fail("LOW_13", 500)},
      {0, 0, 7, fail("CHECK", 7)},
      {28, 13, 7, fail("LOW_28", 500)},
  };
  for (const auto& c : cases) {
    // to_error and the lambda share this counter; a count left from the case before would spoil
    // the check for 0 or 1.
    mapped = 0;
    asio::io_context io;
    Result<int> result = fail("NOT_RUN");
    // The closure must stay a named local: the coroutine reaches its captures through it, so it
    // has to live until io.run() returns.
    auto run = [&]() -> asio::awaitable<void> {
      result = co_await mapped_pipeline(c.parse, c.fetch, c.check);
    };
    testing::spawn(io, run());
    io.run();
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(mapped, result ? 0 : 1);  // never on success, once on a failure
  }
}

}  // namespace
}  // namespace korvel::base

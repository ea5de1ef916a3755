#include "korvel/base/error.hpp"

#include <gtest/gtest.h>

#include <memory>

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
    Plan plan = c.plan;
    Result<int> result = fail("NOT_RUN");
    testing::spawn(io, run_pipeline(plan, result));
    io.run();
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(plan.steps, c.steps);
  }
}

}  // namespace
}  // namespace korvel::base

#include "korvel/base/error.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace korvel::base {
namespace {

Result<std::unique_ptr<int>> make(bool ok) {
  if (!ok) return fail("NOPE", 400);
  return std::make_unique<int>(7);
}

Result<int> twice(bool ok) {
  auto value = KORVEL_TRY(make(ok));  // move-only values pass through
  return *value * 2;
}

Result<void> check(bool ok) {
  KORVEL_TRY(twice(ok));
  return {};
}

TEST(ErrorTest, TryPropagatesTheFirstFailureAndYieldsValues) {
  EXPECT_EQ(twice(true).value(), 14);
  EXPECT_EQ(twice(false).error(), (Error{"NOPE", 400}));
  EXPECT_TRUE(check(true).has_value());
  EXPECT_EQ(check(false).error().code, "NOPE");
}

}  // namespace
}  // namespace korvel::base

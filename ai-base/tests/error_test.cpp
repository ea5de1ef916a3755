#include "korvel/base/error.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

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

// An error type of a lower layer, mapped to a system code where it crosses into Result.
struct LowError {
  int number = 0;
};

std::expected<std::unique_ptr<int>, LowError> low(int number) {
  if (number != 0) return std::unexpected(LowError{number});
  return std::make_unique<int>(5);
}

std::expected<void, LowError> low_void(int number) {
  if (number != 0) return std::unexpected(LowError{number});
  return {};
}

int mapped = 0;  // how often the mapping ran

Error to_error(LowError error) {
  ++mapped;
  return {"LOW_" + std::to_string(error.number), 500};
}

Result<int> read_low(int number) {
  auto value = KORVEL_TRY_MAP(low(number), to_error);
  return *value + 1;
}

Result<void> check_low(int first, int second) {
  KORVEL_TRY_MAP(low_void(first), to_error);
  // A lambda serves as well as a function.
  KORVEL_TRY_MAP(low_void(second), [](LowError error) {
    return Error{"SECOND", static_cast<std::uint16_t>(error.number)};
  });
  return {};
}

TEST(ErrorTest, TryMapMapsOnlyTheFailure) {
  mapped = 0;
  EXPECT_EQ(read_low(0).value(), 6);  // move-only values pass through
  EXPECT_TRUE(check_low(0, 0).has_value());
  EXPECT_EQ(mapped, 0);  // never called on success

  EXPECT_EQ(read_low(28).error(), (Error{"LOW_28", 500}));
  EXPECT_EQ(check_low(13, 0).error(), (Error{"LOW_13", 500}));
  EXPECT_EQ(check_low(0, 7).error(), (Error{"SECOND", 7}));
  EXPECT_EQ(check_low(13, 7).error(), (Error{"LOW_13", 500}));  // the first failure returns
  EXPECT_EQ(mapped, 3);
}

}  // namespace
}  // namespace korvel::base

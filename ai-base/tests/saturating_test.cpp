/*
 * Checks 64-bit unsigned addition and multiplication that clamp to the largest value instead of
 * wrapping, using a table of operand pairs around the overflow point.
 */
#include "korvel/base/saturating.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace korvel::base {
namespace {

constexpr std::uint64_t kMax = UINT64_MAX;

// `sum` and `product` hold the clamped results: for 2 and kMax / 2 + 1 the exact product is 2^64,
// one past kMax, so kMax is expected.
struct Case {
  std::uint64_t a;
  std::uint64_t b;
  std::uint64_t sum;
  std::uint64_t product;
};

// Each side of the point where the exact result stops fitting, in both orders.
constexpr Case kCases[] = {
    {0, 0, 0, 0},
    {0, kMax, kMax, 0},
    {1, kMax, kMax, kMax},
    {1, kMax - 1, kMax, kMax - 1},
    {2, kMax - 1, kMax, kMax},
    {kMax / 2, kMax / 2, kMax - 1, kMax},
    {kMax / 2, kMax / 2 + 1, kMax, kMax},
    {2, kMax / 2, kMax / 2 + 2, kMax - 1},
    {2, kMax / 2 + 1, kMax / 2 + 3, kMax},
    {UINT32_MAX, UINT32_MAX + 2ull, UINT32_MAX * 2ull + 2, kMax},
    {UINT32_MAX + 1ull, UINT32_MAX + 1ull, UINT32_MAX * 2ull + 2, kMax},
    {UINT32_MAX, UINT32_MAX, UINT32_MAX * 2ull, kMax - 2ull * UINT32_MAX},
    {kMax, kMax, kMax, kMax},
};

TEST(SaturatingTest, SumsAndProductsStopAtTheLargestValue) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.a << " and " << c.b);
    EXPECT_EQ(saturating_add(c.a, c.b), c.sum);
    EXPECT_EQ(saturating_add(c.b, c.a), c.sum);
    EXPECT_EQ(saturating_mul(c.a, c.b), c.product);
    EXPECT_EQ(saturating_mul(c.b, c.a), c.product);
  }
  // Evaluated by the compiler, so this also requires both functions to be usable in constant
  // expressions.
  static_assert(saturating_add(kMax, 1) == kMax && saturating_mul(kMax, 2) == kMax);
}

}  // namespace
}  // namespace korvel::base

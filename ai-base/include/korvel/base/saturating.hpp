// Unsigned arithmetic that stops at the largest value instead of wrapping round, for sums
// and products of sizes, counts and times that are then compared with a limit: a wrapped
// value would pass the check. Pure functions.
#pragma once

#include <cstdint>
#include <limits>

namespace korvel::base {

// a + b, or the largest value when that does not fit.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
  return b > largest - a ? largest : a + b;
}

// a * b, or the largest value when that does not fit.
constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
  return a != 0 && b > largest / a ? largest : a * b;
}

}  // namespace korvel::base

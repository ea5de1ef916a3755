// Helpers of the JSON tests: the outcome helpers of the record tests, and deeply nested
// texts.
#pragma once

#include <string>
#include <string_view>

#include "korvel/base/json.hpp"
#include "korvel/testing/record_cases.hpp"

namespace korvel::base::json::testing {

using korvel::testing::failure_text;
using korvel::testing::read_outcome;
using korvel::testing::value_outcome;

inline std::string nested_arrays(std::size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

inline std::string nested_objects(std::size_t depth) {
  std::string text;
  for (std::size_t k = 0; k < depth; ++k)
    text += "{\"a\":";
  text += "1";
  text.append(depth, '}');
  return text;
}

}  // namespace korvel::base::json::testing

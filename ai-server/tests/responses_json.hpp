// JSON texts of the Responses tests: a text parsed strictly (a test failure, and null, when it
// does not parse) and a value's compact text. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "korvel/base/json.hpp"

namespace korvel::server::responses::testing {

inline base::json::JsonValue parse(std::string_view text) {
  const auto value = base::json::read_json_bytes<base::json::JsonValue>(text);
  EXPECT_TRUE(value) << text;
  return value.value_or(base::json::JsonValue());
}

inline std::string compact(const base::json::JsonValue& value) {
  return base::json::write_json_compact(value);
}

}  // namespace korvel::server::responses::testing

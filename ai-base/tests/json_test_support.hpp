// Helpers of the JSON tests: the outcome of reading a text as one short string, either the
// canonical compact form of what was read or "syntax failure/kind" / "structure
// failure/kind".
#pragma once

#include <string>
#include <string_view>

#include "korvel/base/json.hpp"

namespace korvel::base::json::testing {

inline std::string failure_text(const Failure& failure) {
  return std::string(to_string(failure.cls)) + "/" + std::string(to_string(failure.kind));
}

template <class T>
std::string read_outcome(std::string_view text, const ReadOptions& options = {}) {
  const auto result = read_json_bytes<T>(text, options);
  if (!result) return failure_text(result.error());
  return write_json_compact(*result);
}

template <class T>
std::string value_outcome(const JsonValue& value) {
  const auto result = read_json_value<T>(value);
  if (!result) return failure_text(result.error());
  return write_json_compact(*result);
}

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

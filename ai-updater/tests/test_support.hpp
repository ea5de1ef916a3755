// Helpers of the updater contract tests: a golden file's bytes, and the outcome of reading
// a text as one short string (the compact form read, or "class/kind" of the refusal).
#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "korvel/base/json.hpp"

namespace korvel::updater::testing {

inline std::string golden(const std::string& name) {
  std::ifstream in(std::string(KORVEL_UPDATER_GOLDEN_DIR) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <class T>
std::string outcome(std::string_view text) {
  const auto result = base::json::read_json_bytes<T>(text);
  if (!result) {
    return std::string(base::json::to_string(result.error().cls)) + "/" +
           std::string(base::json::to_string(result.error().kind));
  }
  return base::json::write_json_compact(*result);
}

}  // namespace korvel::updater::testing

// Helpers of the server's record tests: a golden file's bytes, and the outcome of reading
// a text as one short string (the compact form read, or "class/kind" of the refusal).
#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "korvel/base/json.hpp"

namespace korvel::server::testing {

inline std::string golden(const std::string& name) {
  std::ifstream in(std::string(KORVEL_SERVER_GOLDEN_DIR) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string failure_text(const base::json::Failure& failure) {
  return std::string(base::json::to_string(failure.cls)) + "/" +
         std::string(base::json::to_string(failure.kind));
}

template <class T>
std::string outcome(std::string_view text) {
  const auto result = base::json::read_json_bytes<T>(text);
  if (!result) return failure_text(result.error());
  return base::json::write_json_compact(*result);
}

struct Case {
  std::string name;
  std::string text;
  std::string expected;  // the compact form read, or the refusal
};

}  // namespace korvel::server::testing

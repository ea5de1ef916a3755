// Helpers of the record tests: golden files beside this header, and the outcome of reading
// a text as one short string (the compact form of what was read, or "syntax failure/kind"
// / "structure failure/kind").
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "korvel/base/json.hpp"

namespace korvel::server::testing {

inline std::string golden(const std::string& name) {
  const auto path = std::filesystem::path(__FILE__).parent_path() / "golden" / name;
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string failure_text(const base::json::Failure& failure) {
  return std::string(base::json::to_string(failure.cls)) + "/" +
         std::string(base::json::to_string(failure.kind));
}

template <class T>
std::string outcome(const base::json::JsonResult<T>& result) {
  if (!result) return failure_text(result.error());
  return base::json::write_json_compact(*result);
}

template <class T>
std::string read_outcome(std::string_view text) {
  return outcome(base::json::read_json_bytes<T>(text));
}

}  // namespace korvel::server::testing

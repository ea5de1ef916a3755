// Helpers shared by the JSON record tests of every library: a golden file's bytes, the
// outcome of reading a text as one short string (the compact form read, or "class/kind" of
// the refusal, e.g. "structure failure/missing field"), edits of one member of a JSON text,
// and a table of such cases.
// Header-only and stateless; `golden` exists in test executables that define
// KORVEL_GOLDEN_DIR (their folder of golden files).
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/base/json.hpp"

namespace korvel::testing {

#ifdef KORVEL_GOLDEN_DIR
// The bytes of golden file `name`; empty when it cannot be read.
inline std::string golden(std::string_view name) {
  std::ifstream in(std::string(KORVEL_GOLDEN_DIR) + "/" + std::string(name), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
#endif

inline std::string failure_text(const base::json::Failure& failure) {
  return std::string(base::json::to_string(failure.cls)) + "/" +
         std::string(base::json::to_string(failure.kind));
}

// A result of any reader: its compact form, or the refusal.
template <class T>
std::string outcome(const base::json::JsonResult<T>& result) {
  if (!result) return failure_text(result.error());
  return base::json::write_json_compact(*result);
}

// `text` read strictly as a T.
template <class T>
std::string read_outcome(std::string_view text, const base::json::ReadOptions& options = {}) {
  return outcome(base::json::read_json_bytes<T>(text, options));
}

// A tree already parsed, read as a T.
template <class T>
std::string value_outcome(const base::json::JsonValue& value) {
  return outcome(base::json::read_json_value<T>(value));
}

// `text` parsed to a tree first (as clients of remote documents do: a repeated name keeps its
// later value), then read as a T; "not JSON" when it does not parse.
template <class T>
std::string tree_outcome(std::string_view text) {
  const auto value = base::json::read_json_bytes<base::json::JsonValue>(text);
  if (!value) return "not JSON";
  return value_outcome<T>(*value);
}

// Where the value of the member starting at `at` ends in `text`: the first ",", "}" or "]"
// outside brackets and strings.
inline std::size_t value_end(std::string_view text, std::size_t at) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t k = at; k < text.size(); ++k) {
    const char c = text[k];
    if (in_string) {
      if (c == '\\') {
        ++k;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}' || c == ',') {
      if (depth == 0) return k;
      if (c != ',') --depth;
    }
  }
  return text.size();
}

// `text` with the value of its first member `key` replaced by `value`.
inline std::string replace_value(std::string text, std::string_view key, std::string_view value) {
  const std::string needle = "\"" + std::string(key) + "\":";
  const std::size_t at = text.find(needle) + needle.size();
  return text.replace(at, value_end(text, at) - at, value);
}

// `text` without its first member `key`, and without the comma that joined it.
inline std::string without(std::string text, std::string_view key) {
  std::size_t at = text.find("\"" + std::string(key) + "\":");
  std::size_t end = value_end(text, at + key.size() + 3);
  if (text[end] == ',') {
    ++end;
  } else if (at > 0 && text[at - 1] == ',') {
    --at;  // the last member: drop the comma before it
  }
  return text.erase(at, end - at);
}

struct Case {
  std::string name;
  std::string text;
  std::string expected;  // the outcome of reading `text`
};

// Checks every case against `outcome_of(case.text)`.
template <class F>
void run_cases(const std::vector<Case>& cases, F&& outcome_of) {
  for (const auto& c : cases)
    EXPECT_EQ(outcome_of(c.text), c.expected) << c.name << ": " << c.text;
}

// Checks every case against `text` read strictly as a T.
template <class T>
void run_cases(const std::vector<Case>& cases) {
  run_cases(cases, [](const std::string& text) { return read_outcome<T>(text); });
}

}  // namespace korvel::testing

// What the chat request tests share: a JSON reader that fails the test on a bad text, the
// smallest valid request, the code of a verdict, and a table of changes to that request.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/base/json.hpp"
#include "korvel/core/chat_request.hpp"

namespace korvel::core::chat_request_cases {

namespace json = base::json;
using json::JsonValue;

inline JsonValue parse(std::string_view text) {
  auto value = json::read_json_bytes<JsonValue>(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : JsonValue();
}

inline JsonValue minimal_request() {
  return parse(R"({"model":"qwen-7b","messages":[{"role":"user","content":"Hi"}]})");
}

inline std::string verdict(const std::expected<void, ValidationError>& result) {
  if (result) return "ok";
  EXPECT_EQ(result.error().code, result.error().message);
  return result.error().code;
}

struct Case {
  std::string name;
  std::function<void(JsonValue&)> change;
  std::string expected;
};

inline void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    JsonValue request = minimal_request();
    c.change(request);
    const JsonValue before = request;
    EXPECT_EQ(verdict(validate_chat_request(request)), c.expected) << c.name;
    EXPECT_EQ(request, before) << c.name << ": the request must not change";
  }
}

}  // namespace korvel::core::chat_request_cases

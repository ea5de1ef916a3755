// JSON texts of the Responses tests: a text parsed strictly (a test failure, and null, when it
// does not parse) and a value's compact text. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "korvel/base/json.hpp"
#include "korvel/server/targets/interface.hpp"

namespace korvel::server::responses::testing {

inline base::json::JsonValue parse(std::string_view text) {
  const auto value = base::json::read_json_bytes<base::json::JsonValue>(text);
  EXPECT_TRUE(value) << text;
  return value.value_or(base::json::JsonValue());
}

inline std::string compact(const base::json::JsonValue& value) {
  return base::json::write_json_compact(value);
}

// The facts of a Responses request in the JSON form the tests write them in beside a request
// (its "facts" member: owner, verified_key, fingerprint, prefix, config, auto_context).
inline base::json::JsonValue facts_json(const targets::ResponsesFacts& facts) {
  base::json::JsonValue out = base::json::JsonValue::object();
  out["owner"] = facts.owner;
  out["verified_key"] = facts.verified_key;
  out["fingerprint"] = facts.fingerprint;
  out["prefix"] = facts.prefix;
  out["config"] = facts.config;
  out["auto_context"] = facts.automatic_context;
  return out;
}

inline targets::ResponsesFacts facts_of(const base::json::JsonValue& request) {
  targets::ResponsesFacts facts;
  const base::json::JsonValue* given = base::json::find_member(request, "facts");
  if (given == nullptr || !given->is_object()) return facts;
  const auto text = [&](const char* key) {
    const base::json::JsonValue* found = base::json::find_member(*given, key);
    return found != nullptr && found->is_string() ? found->get<std::string>() : std::string();
  };
  const auto flag = [&](const char* key) {
    const base::json::JsonValue* found = base::json::find_member(*given, key);
    return found != nullptr && found->is_boolean() && found->get<bool>();
  };
  facts.owner = text("owner");
  facts.verified_key = flag("verified_key");
  facts.fingerprint = text("fingerprint");
  facts.prefix = text("prefix");
  facts.config = base::json::member_or_null(*given, "config");
  facts.automatic_context = flag("auto_context");
  return facts;
}

inline base::json::JsonValue without_facts(base::json::JsonValue request) {
  if (request.is_object()) request.erase("facts");
  return request;
}

}  // namespace korvel::server::responses::testing

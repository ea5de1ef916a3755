// Small readers of JSON members shared by the Responses sources.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>

#include "korvel/base/error.hpp"
#include "korvel/base/json.hpp"

namespace korvel::server::responses {

// Every key of `object` (an object) is one of `allowed`.
inline bool has_only_keys(const base::json::JsonValue& object,
                          std::initializer_list<std::string_view> allowed) {
  return std::ranges::all_of(object.items(), [&](const auto& member) {
    return std::ranges::find(allowed, std::string_view(member.key())) != allowed.end();
  });
}

inline bool is_text(const base::json::JsonValue* value) {
  return value != nullptr && value->is_string();
}

inline bool text_equals(const base::json::JsonValue* value, std::string_view expected) {
  return is_text(value) && value->get_ref<const std::string&>() == expected;
}

// The member's text, or null when it is missing or not a text.
inline const std::string* text_member(const base::json::JsonValue& value, std::string_view key) {
  const base::json::JsonValue* found = base::json::find_member(value, key);
  return is_text(found) ? &found->get_ref<const std::string&>() : nullptr;
}

inline auto refuse(std::string_view code) {
  return base::fail(code, 400);
}

}  // namespace korvel::server::responses

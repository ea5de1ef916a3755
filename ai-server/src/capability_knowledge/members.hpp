// Member reading shared by the capability checks: a missing member reads as null, a value
// that is not text reads as the empty text. Internal to the module.
#pragma once

#include <algorithm>
#include <span>
#include <string>
#include <string_view>

#include "korvel/base/json.hpp"

namespace korvel::server::capability_knowledge::members {

inline const base::json::JsonValue& null_value() {
  static const base::json::JsonValue null;
  return null;
}

// The member `key` of `value`; null when `value` is no object or lacks it.
inline const base::json::JsonValue& at(const base::json::JsonValue& value, std::string_view key) {
  const base::json::JsonValue* found = base::json::find_member(value, key);
  return found != nullptr ? *found : null_value();
}

inline const base::json::JsonValue& at(const base::json::JsonValue& value, std::string_view a,
                                       std::string_view b) {
  return at(at(value, a), b);
}

// The text of a string value; the empty text otherwise.
inline std::string_view text(const base::json::JsonValue& value) {
  return value.is_string() ? std::string_view(value.get_ref<const std::string&>())
                           : std::string_view();
}

// A string value with exactly these bytes.
inline bool is_text(const base::json::JsonValue& value, std::string_view expected) {
  return value.is_string() && value.get_ref<const std::string&>() == expected;
}

// An unsigned integer (the strict reader's unsigned form) of this value.
inline bool is_count(const base::json::JsonValue& value, std::uint64_t expected) {
  return value.is_number_unsigned() && value.get<std::uint64_t>() == expected;
}

// Some element of `list` is JSON-equal to `value`.
inline bool contains_equal(std::span<const base::json::JsonValue> list,
                           const base::json::JsonValue& value) {
  return std::ranges::any_of(
      list, [&](const base::json::JsonValue& item) { return base::json::json_equal(item, value); });
}

}  // namespace korvel::server::capability_knowledge::members

// The strict reading of capability documents, and the helpers the capability checks
// share. A capability document is refused, with one error code, for anything an ordinary
// reader would tolerate: too long, invalid UTF-8, a value deeper than 64, a repeated member
// name, a non-finite number, anything after the value. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "korvel/base/error.hpp"
#include "korvel/base/json/value.hpp"

namespace korvel::server::capability_knowledge {

// The document as a value, or Error{"INVALID_CAPABILITY_JSON", 400}. Input longer than
// `max_length` is refused before parsing; exactly `max_length` bytes are read.
base::Result<base::json::JsonValue> parse_capability_json(std::string_view bytes,
                                                          std::size_t max_length);

// The elements of an array held elsewhere.
using JsonList = std::span<const base::json::JsonValue>;

// The elements of `value` when it is an array; empty otherwise.
JsonList elements_of(const base::json::JsonValue& value);

// The elements of member `name` when `value` is an object and that member an array; empty
// otherwise (not an object, no such member, or not an array).
std::span<const base::json::JsonValue> member_array(const base::json::JsonValue& value,
                                                    std::string_view name);

// Error{"INVALID_CAPABILITY_KNOWLEDGE", 400}: valid JSON whose content breaks a rule.
std::unexpected<base::Error> invalid_capability_knowledge_error();
// Success when `condition` holds, otherwise invalid_capability_knowledge_error().
base::Result<void> require_capability_knowledge(bool condition);

}  // namespace korvel::server::capability_knowledge

/*
 * Parses capability JSON under a caller-given length limit and offers lookups that turn a wrong
 * type or a missing member into an empty list, plus the 400 error that refuses bad capability
 * content.
 */
#include "korvel/server/capability_knowledge/strict_json.hpp"

#include "korvel/base/json.hpp"

namespace korvel::server::capability_knowledge {

namespace json = base::json;

base::Result<json::JsonValue> parse_capability_json(std::string_view bytes,
                                                    std::size_t max_length) {
  auto value =
      json::read_json_bytes<json::JsonValue>(bytes, json::capability_read_options(max_length));
  // The cause is not kept: every refusal is the same answer.
  if (!value) return base::fail("INVALID_CAPABILITY_JSON", 400);
  return std::move(*value);
}

// The list is built from the array's own pointer and size, so value must stay alive and unchanged
// while it is used. A non-array looks the same as an empty array.
JsonList elements_of(const json::JsonValue& value) {
  if (!value.is_array()) return {};
  const auto& elements = value.get_ref<const json::JsonValue::array_t&>();
  return {elements.data(), elements.size()};
}

JsonList member_array(const json::JsonValue& value, std::string_view name) {
  if (!value.is_object()) return {};
  const auto it = value.find(name);
  if (it == value.end()) return {};
  return elements_of(*it);
}

std::unexpected<base::Error> invalid_capability_knowledge_error() {
  return base::fail("INVALID_CAPABILITY_KNOWLEDGE", 400);
}

base::Result<void> require_capability_knowledge(bool condition) {
  if (!condition) return invalid_capability_knowledge_error();
  return {};
}

}  // namespace korvel::server::capability_knowledge

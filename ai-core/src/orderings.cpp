/*
 * Supplies sort predicates and a position lookup for JSON entries. The predicates rebuild their
 * keys on each comparison.
 */
#include "korvel/core/orderings.hpp"

#include "korvel/base/text_case.hpp"

namespace korvel::core {

namespace json = base::json;

std::string name_sort_key(const json::JsonValue& entry) {
  // An entry without a text name gets an empty key and so sorts before the named ones.
  if (!entry.is_object()) return {};
  const auto name = entry.find("name");
  if (name == entry.end() || !name->is_string()) return {};
  const std::string& text = name->get_ref<const std::string&>();
  // If lowercasing yields no value, the original text serves as the key.
  return base::to_lower_unicode(text).value_or(text);
}

bool precedes_by_name(const json::JsonValue& a, const json::JsonValue& b) {
  return name_sort_key(a) < name_sort_key(b);
}

bool precedes_by_json_text(const json::JsonValue& a, const json::JsonValue& b) {
  return json::write_json_compact(a) < json::write_json_compact(b);
}

std::size_t position_of_item_id(std::span<const json::JsonValue> order,
                                const json::JsonValue& item) {
  // An item without an id is looked up as null, so it matches a null in the order.
  static const json::JsonValue null_id;
  const json::JsonValue* id = &null_id;
  if (item.is_object()) {
    if (const auto found = item.find("id"); found != item.end()) id = &*found;
  }
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (json::json_equal(order[k], *id)) return k;
  }
  // An id that is not found ranks after all known positions.
  return order.size();
}

}  // namespace korvel::core

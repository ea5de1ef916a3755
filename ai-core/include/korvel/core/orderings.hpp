// Fixed orders of JSON lists that the server shows, stores or chooses from, so the same input
// always gives the same order: folder entries by name, capability values by their compact
// text, and reply items by the position of their id in a given order. The predicates are
// strict weak orders for a stable sort (elements they put neither way keep their input
// order). Pure functions; any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "korvel/base/json.hpp"

namespace korvel::core {

// The sort key of a folder entry: the text of its `name` member in full Unicode lower case
// (root locale), so "A" and "a" sort together; the empty text for a value that is not an
// object or has no text `name`. A name that is not UTF-8 is its own key.
std::string name_sort_key(const base::json::JsonValue& entry);

// True when the name key of `a` is below that of `b` in byte order.
bool precedes_by_name(const base::json::JsonValue& a, const base::json::JsonValue& b);

// True when the compact JSON text of `a` is below that of `b` in byte order: texts are
// compared, not values, so 10 comes before 9 and a string before any number.
bool precedes_by_json_text(const base::json::JsonValue& a, const base::json::JsonValue& b);

// The 0-based position of the first element of `order` that is JSON-equal (kinds kept apart)
// to the item's id: its `id` member, or null when the item is not an object or has none.
// `order.size()` when no element matches; callers check that every id occurs first.
std::size_t position_of_item_id(std::span<const base::json::JsonValue> order,
                                const base::json::JsonValue& item);

}  // namespace korvel::core

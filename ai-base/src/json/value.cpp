/*
 * Builds, searches, edits and compares JSON values. member_or_null looks up through find_member,
 * which answers nullptr for anything but an object, so callers need no type check first. Objects
 * keep their members in insertion order; json_equal ignores that order, while
 * remove_member_moving_last changes it in a fixed way.
 */
#include "korvel/base/json/value.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_map>

#include "korvel/base/json/reader.hpp"

namespace korvel::base::json {

JsonValue float_value(double value) {
  // JSON has no NaN or infinity, so these become null.
  if (!std::isfinite(value)) return nullptr;
  return value;
}

// A float gives no result even when it is whole: 3.0 is refused, while 3 is accepted in either
// integer form.
std::optional<std::uint64_t> non_negative_integer(const JsonValue& value) {
  // is_number_integer also holds for unsigned values, so these go first; one above the int64_t
  // maximum would turn negative in the next test.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

JsonValue object_from_entries(std::initializer_list<std::pair<std::string, JsonValue>> entries) {
  JsonValue object = JsonValue::object();
  // A name given twice keeps its first place but takes the last value.
  for (const auto& [key, value] : entries)
    object[key] = value;
  return object;
}

// The pointer leads into value, so it lasts only while that object is neither changed nor
// destroyed.
const JsonValue* find_member(const JsonValue& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

// Returns a copy; an absent member and one that holds null look the same here.
JsonValue member_or_null(const JsonValue& value, std::string_view key) {
  const JsonValue* found = find_member(value, key);
  return found != nullptr ? *found : JsonValue(nullptr);
}

bool remove_member_moving_last(JsonValue& object, std::string_view key) {
  if (!object.is_object()) return false;
  auto& members = object.get_ref<JsonValue::object_t&>();
  const auto found = std::ranges::find_if(members, [&](const auto& m) { return m.first == key; });
  if (found == members.end()) return false;
  // The member storage holds const keys, so the object is rebuilt in the new order.
  const auto gap = static_cast<std::size_t>(found - members.begin());
  const std::size_t last = members.size() - 1;
  JsonValue rebuilt = JsonValue::object();
  for (std::size_t k = 0; k < last; ++k) {
    // With members a, b, c, d and b to remove, gap is 1 and last is 3, so the loop writes a, d, c.
    // When the last member goes, k never reaches gap and the others keep their order.
    auto& [name, value] = *(members.begin() + static_cast<std::ptrdiff_t>(k == gap ? last : k));
    rebuilt[name] = std::move(value);
  }
  object = std::move(rebuilt);
  return true;
}

bool json_equal(const JsonValue& a, const JsonValue& b) {
  // Numbers come before the type check because the form from number_of decides, not the stored
  // type.
  if (a.is_number() && b.is_number()) {
    const Number x = number_of(a);
    const Number y = number_of(b);
    if (x.form != y.form) return false;
    switch (x.form) {
      case Number::Form::unsigned_integer:
        return x.u == y.u;
      case Number::Form::signed_integer:
        return x.i == y.i;
      case Number::Form::floating:
        // 0.0 equals -0.0 here, and NaN does not equal itself.
        return x.d == y.d;
    }
    return false;
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case JsonValue::value_t::null:
      return true;
    case JsonValue::value_t::boolean:
      return a.get<bool>() == b.get<bool>();
    case JsonValue::value_t::string:
      return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case JsonValue::value_t::array: {
      const auto& x = a.get_ref<const JsonValue::array_t&>();
      const auto& y = b.get_ref<const JsonValue::array_t&>();
      if (x.size() != y.size()) return false;
      for (std::size_t k = 0; k < x.size(); ++k) {
        if (!json_equal(x[k], y[k])) return false;
      }
      return true;
    }
    case JsonValue::value_t::object: {
      const auto& x = a.get_ref<const JsonValue::object_t&>();
      const auto& y = b.get_ref<const JsonValue::object_t&>();
      if (x.size() != y.size()) return false;
      // Names are unique within an object, so equal sizes and every member of x found
      // equal in y make the sets equal.
      if (y.size() <= 16) {
        for (const auto& [key, value] : x) {
          const auto it = y.find(key);
          if (it == y.end() || !json_equal(value, it->second)) return false;
        }
        return true;
      }
      // Above 16 members a hash index replaces a search through y for each member of x. Its keys
      // are views of the names in y, which stay put during the comparison.
      std::unordered_map<std::string_view, const JsonValue*> index;
      index.reserve(y.size());
      for (const auto& [key, value] : y)
        index.emplace(key, &value);
      for (const auto& [key, value] : x) {
        const auto it = index.find(key);
        if (it == index.end() || !json_equal(value, *it->second)) return false;
      }
      return true;
    }
    default:
      // Binary and discarded values end here, unequal even to themselves.
      return false;
  }
}

}  // namespace korvel::base::json

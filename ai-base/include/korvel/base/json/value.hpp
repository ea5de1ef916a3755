// The generic JSON value tree. `JsonValue` is nlohmann's insertion-ordered json used only
// as a container: text is read and written by this library's own reader and writer, never
// by nlohmann's parser or dump(). Numbers are held as unsigned (non-negative integers that
// fit 64 bits), signed (negative integers that fit) or float (every other number; always
// finite). Plain value: copies are independent; one value may be read from several threads.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace korvel::base::json {

using JsonValue = nlohmann::ordered_json;

// A number as read from text, in the form the text gave it.
struct Number {
  enum class Form : std::uint8_t { unsigned_integer, signed_integer, floating };
  Form form = Form::unsigned_integer;
  std::uint64_t u = 0;  // when unsigned_integer
  std::int64_t i = 0;   // when signed_integer (always negative)
  double d = 0.0;       // when floating (always finite)
};

// The value of a float field: null when the float is not finite.
JsonValue float_value(double value);

// The value of a JSON integer that is not negative (held unsigned or signed); none for any
// other value, floats included.
std::optional<std::uint64_t> non_negative_integer(const JsonValue& value);

// An object from key and value entries in list order; a key given again replaces the
// earlier value and keeps the earlier position. (nlohmann's brace initialisation would keep
// the first value instead.)
JsonValue object_from_entries(std::initializer_list<std::pair<std::string, JsonValue>> entries);

// The member `key` of `value` when `value` is an object that has it; null otherwise.
const JsonValue* find_member(const JsonValue& value, std::string_view key);

// A copy of that member, or JSON null.
JsonValue member_or_null(const JsonValue& value, std::string_view key);

// The optional's value, or JSON null when it holds none.
template <class T>
JsonValue value_or_null(const std::optional<T>& value) {
  return value ? JsonValue(*value) : JsonValue(nullptr);
}

// Removes the member `key` of an object by moving the object's last member into its place
// (other members keep their positions); false when there is no such member or no object.
bool remove_member_moving_last(JsonValue& object, std::string_view key);

// Equality of the capability rules: values of different kinds differ; numbers are equal
// only in the same form with the same value (unsigned 1 differs from float 1.0); strings
// byte for byte; arrays in order; objects as unordered sets of members.
bool json_equal(const JsonValue& a, const JsonValue& b);

}  // namespace korvel::base::json

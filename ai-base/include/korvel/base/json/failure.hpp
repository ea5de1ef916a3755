// The refusal of a JSON reader: a class, a fixed kind and the position where reading
// stopped. A failure never holds text of the document (records carry secrets), so it may be
// logged as it is. `JsonResult<T>` is the result of every reading entry point. Plain values:
// safe to copy between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace korvel::base::json {

// Syntax: the text is not one well-formed JSON value within the limits (a request body
// answers 400). Structure: well-formed JSON that does not fit the expected record (422).
enum class FailureClass : std::uint8_t { syntax, structure };

enum class FailureKind : std::uint8_t {
  // syntax
  end_of_input,          // empty text, or the text ends inside a value
  unexpected_character,  // a byte where no token may start or continue (a BOM included)
  trailing_characters,   // anything but white space after the value
  nesting_limit,         // containers nested deeper than the limit
  invalid_number,        // not the number grammar (leading zero, bare point, ...)
  number_out_of_range,   // a number too large for a 64-bit float
  control_character,     // a raw byte below 0x20 inside a string
  invalid_escape,        // an unknown escape or a \u without four hex digits
  lone_surrogate,        // a \u surrogate escape without its pair
  invalid_utf8,          // string bytes that are not UTF-8
  too_many_elements,     // a positional record, a pair or an enum object that goes on
  input_too_long,        // the text exceeds the caller's byte limit
  read_failed,           // the file could not be read
  // structure
  wrong_type,        // a JSON value of another kind than the field's type
  out_of_range,      // an integer outside the field's width
  unknown_field,     // a key that a closed record does not have
  duplicate_field,   // a field given twice
  missing_field,     // a required field absent at the end of its object
  too_few_elements,  // a positional record or a pair that ends early
  unknown_variant,   // an enumeration spelling that is not listed
  duplicate_key,     // a repeated member name where the policy refuses it
};

struct Failure {
  FailureClass cls = FailureClass::syntax;
  FailureKind kind = FailureKind::end_of_input;
  std::size_t line = 0;    // 1-based; 0 when the input was no text (a parsed value)
  std::size_t column = 0;  // 1-based byte column; 0 when unknown

  friend bool operator==(const Failure&, const Failure&) = default;
};

template <class T>
using JsonResult = std::expected<T, Failure>;

std::string_view to_string(FailureClass cls);
std::string_view to_string(FailureKind kind);
// For logs: "syntax failure (nesting limit) at line 1, column 129". Never holds input.
std::string describe(const Failure& failure);

}  // namespace korvel::base::json

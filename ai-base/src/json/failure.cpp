/*
 * Turns a Failure into text for messages. The two to_string overloads map the class and the kind
 * to fixed words, and describe joins them and adds the position when there is one. The returned
 * views point at string literals, so they stay valid for the whole run.
 */
#include "korvel/base/json/failure.hpp"

namespace korvel::base::json {

std::string_view to_string(FailureClass cls) {
  return cls == FailureClass::syntax ? "syntax failure" : "structure failure";
}

std::string_view to_string(FailureKind kind) {
  // No default here, so a compiler that checks enum switches can point out a new kind without
  // words; values outside the list fall through to the last return.
  switch (kind) {
    case FailureKind::end_of_input:
      return "end of input";
    case FailureKind::unexpected_character:
      return "unexpected character";
    case FailureKind::trailing_characters:
      return "trailing characters";
    case FailureKind::nesting_limit:
      return "nesting limit";
    case FailureKind::invalid_number:
      return "invalid number";
    case FailureKind::number_out_of_range:
      return "number out of range";
    case FailureKind::control_character:
      return "control character in string";
    case FailureKind::invalid_escape:
      return "invalid escape";
    case FailureKind::lone_surrogate:
      return "lone surrogate";
    case FailureKind::invalid_utf8:
      return "invalid UTF-8";
    case FailureKind::too_many_elements:
      return "too many elements";
    case FailureKind::input_too_long:
      return "input too long";
    case FailureKind::read_failed:
      return "read failed";
    case FailureKind::wrong_type:
      return "wrong type";
    case FailureKind::out_of_range:
      return "value out of range";
    case FailureKind::unknown_field:
      return "unknown field";
    case FailureKind::duplicate_field:
      return "duplicate field";
    case FailureKind::missing_field:
      return "missing field";
    case FailureKind::too_few_elements:
      return "too few elements";
    case FailureKind::unknown_variant:
      return "unknown variant";
    case FailureKind::duplicate_key:
      return "duplicate key";
  }
  return "unknown failure";
}

std::string describe(const Failure& failure) {
  std::string text(to_string(failure.cls));
  text += " (";
  text += to_string(failure.kind);
  text += ")";
  if (failure.line != 0) {
    text +=
        " at line " + std::to_string(failure.line) + ", column " + std::to_string(failure.column);
  }
  return text;
}

}  // namespace korvel::base::json

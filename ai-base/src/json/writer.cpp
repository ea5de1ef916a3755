/*
 * Turns a sequence of calls (begin, key, scalar, end) into JSON, as text or as a JsonValue tree.
 * TextWriter appends to out_ and places commas and line breaks itself, from depth_, just_opened_
 * and after_key_. ValueWriter asks slot() for the place of the next value and assigns to it. In
 * both, key() must come right before its member's value, and each begin needs its matching end.
 */
#include "korvel/base/json/writer.hpp"

#include <charconv>
#include <cmath>

namespace korvel::base::json {

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // run marks the first byte not yet copied, so plain stretches go out in one append. For a"b the
  // quote at k = 1 flushes a, writes \" and sets run to 2; the append after the loop adds b.
  std::size_t run = 0;
  for (std::size_t k = 0; k < text.size(); ++k) {
    const auto c = static_cast<unsigned char>(text[k]);
    // Bytes from 0x80 up pass unchanged, which keeps UTF-8 sequences whole.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, k - run);
    run = k + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

void append_json_float(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // Without this branch zero would count as smaller than 1e-5 and come out in exponent form as
  // 0e0.
  if (value == 0.0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits and their exponent, from the scientific form "d.ddde±x".
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  const bool negative = mantissa.front() == '-';
  if (negative) mantissa.remove_prefix(1);
  std::string digits;
  digits.reserve(mantissa.size());
  for (const char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  std::string_view exponent_text = text.substr(e + 1);
  // from_chars takes a minus sign but not a plus.
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  if (negative) out.push_back('-');
  const double magnitude = std::fabs(value);
  // Fixed notation covers 1e-5 up to, but not including, 1e16; 1e16 itself is written as 1e16.
  if (magnitude >= 1e-5 && magnitude < 1e16) {
    if (exponent >= 0) {
      // 1234.5 has the digits 12345 and exponent 3, so four digits stand before the point. 100 has
      // the one digit 1 and exponent 2, so two zeros follow, and the .0 still marks it as a float.
      const auto integer_digits = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= integer_digits) {
        out += digits;
        out.append(integer_digits - digits.size(), '0');
        out += ".0";
      } else {
        out.append(digits, 0, integer_digits);
        out.push_back('.');
        out.append(digits, integer_digits);
      }
    } else {
      out += "0.";
      // 0.00012 is 1.2e-04: exponent -4 gives three zeros, then the digits 12.
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
    return;
  }
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  // to_string adds neither padding nor a plus sign, so 1.5e-07 comes out as 1.5e-7.
  out += std::to_string(exponent);
}

// TextWriter

void TextWriter::new_line() {
  out_.push_back('\n');
  out_.append(depth_ * 2, ' ');
}

// Must run before each value is written, since it decides on the separator. After a key the comma
// and line break are already out, so only the flag is cleared.
void TextWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (depth_ == 0) return;  // the top-level value
  // An array element.
  if (!just_opened_) out_.push_back(',');
  just_opened_ = false;
  if (layout_ == Layout::pretty) new_line();
}

void TextWriter::open(char bracket) {
  // Goes before ++depth_, so that the bracket itself is placed at the outer depth.
  before_value();
  out_.push_back(bracket);
  ++depth_;
  just_opened_ = true;
}

void TextWriter::close(char bracket) {
  // Lowered before new_line, so the bracket lines up with the line that opened it. If just_opened_
  // is still set the container is empty and stays {} or [] on one line.
  --depth_;
  if (!just_opened_ && layout_ == Layout::pretty) new_line();
  // The closed container is itself an element or member of its parent, so the next sibling needs a
  // comma.
  just_opened_ = false;
  out_.push_back(bracket);
}

void TextWriter::begin_object() {
  open('{');
}
void TextWriter::end_object() {
  close('}');
}
void TextWriter::begin_array() {
  open('[');
}
void TextWriter::end_array() {
  close(']');
}

void TextWriter::key(std::string_view name) {
  if (!just_opened_) out_.push_back(',');
  just_opened_ = false;
  if (layout_ == Layout::pretty) new_line();
  append_json_string(out_, name);
  out_ += layout_ == Layout::pretty ? ": " : ":";
  after_key_ = true;
}

void TextWriter::null() {
  before_value();
  out_ += "null";
}

void TextWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void TextWriter::unsigned_integer(std::uint64_t value) {
  before_value();
  // The largest uint64_t has 20 digits, so to_chars cannot run out of room.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, result.ptr);
}

void TextWriter::signed_integer(std::int64_t value) {
  before_value();
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, result.ptr);
}

void TextWriter::floating(double value) {
  before_value();
  append_json_float(out_, value);
}

void TextWriter::string(std::string_view value) {
  before_value();
  append_json_string(out_, value);
}

void TextWriter::value(const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::value_t::boolean:
      boolean(value.get<bool>());
      return;
    case JsonValue::value_t::number_unsigned:
      unsigned_integer(value.get<std::uint64_t>());
      return;
    case JsonValue::value_t::number_integer:
      signed_integer(value.get<std::int64_t>());
      return;
    case JsonValue::value_t::number_float:
      floating(value.get<double>());
      return;
    case JsonValue::value_t::string:
      string(value.get_ref<const std::string&>());
      return;
    case JsonValue::value_t::array:
      begin_array();
      // The parameter hides the method of the same name, hence this->value. The recursion goes as
      // deep as the value is nested.
      for (const auto& element : value.get_ref<const JsonValue::array_t&>())
        this->value(element);
      end_array();
      return;
    case JsonValue::value_t::object:
      begin_object();
      for (const auto& [name, member] : value.get_ref<const JsonValue::object_t&>()) {
        key(name);
        this->value(member);
      }
      end_object();
      return;
    default:
      // Takes null itself and the kinds that have no JSON text, such as binary.
      null();
      return;
  }
}

// ValueWriter

JsonValue& ValueWriter::slot() {
  // Outside any container the value is the root, and a further one there replaces it.
  if (stack_.empty()) return root_;
  JsonValue& container = *stack_.back();
  if (container.is_array()) {
    auto& elements = container.get_ref<JsonValue::array_t&>();
    elements.emplace_back();
    return elements.back();
  }
  // Keys of records and maps are unique, so the member is appended without a lookup.
  auto& items =
      static_cast<JsonValue::object_t::Container&>(container.get_ref<JsonValue::object_t&>());
  items.emplace_back(std::move(key_), JsonValue());
  // A moved-from string has unspecified content; clearing it gives a known state.
  key_.clear();
  return items.back().second;
}

void ValueWriter::begin_object() {
  JsonValue& target = slot();
  target = JsonValue(JsonValue::value_t::object);
  // The pointer holds while the container is open: its parent gets no new element until this one
  // is popped, and only growth of the parent's storage could move it.
  stack_.push_back(&target);
}

void ValueWriter::key(std::string_view name) {
  // Only remembered here; slot() creates the member when its value arrives.
  key_.assign(name);
}
void ValueWriter::end_object() {
  stack_.pop_back();
}

void ValueWriter::begin_array() {
  JsonValue& target = slot();
  target = JsonValue(JsonValue::value_t::array);
  stack_.push_back(&target);
}

void ValueWriter::end_array() {
  stack_.pop_back();
}
void ValueWriter::null() {
  slot() = nullptr;
}
void ValueWriter::boolean(bool value) {
  slot() = value;
}
void ValueWriter::unsigned_integer(std::uint64_t value) {
  slot() = value;
}

void ValueWriter::signed_integer(std::int64_t value) {
  // Only negative integers are held signed.
  if (value >= 0) {
    // So 5 is stored alike whichever integer method it came through.
    slot() = static_cast<std::uint64_t>(value);
  } else {
    slot() = value;
  }
}

void ValueWriter::floating(double value) {
  // NaN and infinity become null, as they do in the text form.
  slot() = float_value(value);
}
void ValueWriter::string(std::string_view value) {
  slot() = std::string(value);
}
void ValueWriter::value(const JsonValue& value) {
  slot() = value;
}

}  // namespace korvel::base::json

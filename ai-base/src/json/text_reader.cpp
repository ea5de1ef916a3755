/*
 * Parses JSON from text in memory, one value at a time, and reports failures with line and column.
 * peek lexes the next scalar into string_, number_ or boolean_ and sets pending_; the read methods
 * take it by clearing that flag. Containers are entered through open and stepped with next_member
 * or next_element, which also consume the closing bracket. walk drives the same steps with its own
 * stack to build or skip a whole value. finish belongs after the outermost value, to refuse
 * leftover text.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <optional>
#include <unordered_map>

#include "korvel/base/error.hpp"
#include "korvel/base/json/reader.hpp"
#include "korvel/base/percent_decoding.hpp"
#include "korvel/base/utf8.hpp"

namespace korvel::base::json {

namespace {

constexpr bool is_white_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
constexpr bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Writes one code point as one to four bytes: U+20AC becomes E2 82 AC. Surrogates are not checked
// for here; lex_string combines or refuses them first, and its highest pair gives 0x10FFFF, which
// still fits four bytes.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decimal exponent sign of a number text whose float conversion was out of range: tells
// overflow (true) from underflow (false).
bool overflows(std::string_view number) {
  std::size_t k = 0;
  if (k < number.size() && number[k] == '-') ++k;
  std::int64_t integer_digits = 0;
  std::int64_t leading_fraction_zeros = 0;
  bool nonzero_seen = false;
  for (; k < number.size() && is_digit(number[k]); ++k) {
    if (number[k] != '0') nonzero_seen = true;
    // Leading zeros carry no weight, so counting starts at the first nonzero digit.
    if (nonzero_seen) ++integer_digits;
  }
  if (k < number.size() && number[k] == '.') {
    for (++k; k < number.size() && is_digit(number[k]); ++k) {
      if (!nonzero_seen) {
        if (number[k] == '0') {
          ++leading_fraction_zeros;
        } else {
          nonzero_seen = true;
        }
      }
    }
  }
  std::int64_t exponent = 0;
  bool negative = false;
  if (k < number.size() && (number[k] == 'e' || number[k] == 'E')) {
    ++k;
    if (k < number.size() && (number[k] == '+' || number[k] == '-')) negative = number[k++] == '-';
    for (; k < number.size(); ++k) {
      // The cap keeps a very long exponent from overflowing the integer while leaving its sign
      // decisive.
      exponent = std::min<std::int64_t>(exponent * 10 + (number[k] - '0'), 1'000'000'000);
    }
  }
  if (negative) exponent = -exponent;
  // This is the decimal exponent of the first nonzero digit. "1e400" has one integer digit, giving
  // 400, so overflow; "0.001e-400" has two zeros after the point, giving -400 - 2 - 1 = -403, so
  // underflow.
  const std::int64_t magnitude =
      integer_digits > 0 ? integer_digits - 1 + exponent : exponent - leading_fraction_zeros - 1;
  return magnitude > 0;
}

}  // namespace

// With these settings peek refuses a value that lies inside more than 64 open containers, and a
// repeated key makes read_value fail instead of letting the later value win.
ReadOptions capability_read_options(std::size_t max_length) {
  ReadOptions options;
  options.max_value_depth = 64;
  options.refuse_duplicate_keys = true;
  options.max_length = max_length;
  return options;
}

// text_ is a view, so the characters must outlive the reader.
TextReader::TextReader(std::string_view text, const ReadOptions& options)
    : text_(text), options_(options) {}

Failure TextReader::fail_at(std::size_t offset, FailureClass cls, FailureKind kind) const {
  offset = std::min(offset, text_.size());
  const std::string_view before = text_.substr(0, offset);
  const std::size_t line =
      1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t last_newline = before.rfind('\n');
  const std::size_t column =
      last_newline == std::string_view::npos ? offset + 1 : offset - last_newline;
  return Failure{cls, kind, line, column};
}

// Both this and structure report at token_, the start of the current token, even when pos_ has
// already moved past it.
Failure TextReader::syntax(FailureKind kind) const {
  return fail_at(token_, FailureClass::syntax, kind);
}

Failure TextReader::structure(FailureKind kind) const {
  return fail_at(token_, FailureClass::structure, kind);
}

void TextReader::skip_white_space() {
  while (pos_ < text_.size() && is_white_space(text_[pos_]))
    ++pos_;
}

JsonResult<void> TextReader::finish() {
  skip_white_space();
  if (pos_ != text_.size()) {
    return std::unexpected(fail_at(pos_, FailureClass::syntax, FailureKind::trailing_characters));
  }
  return {};
}

// May be called repeatedly: once a value is pending, its kind comes back without lexing again. For
// scalars pos_ then stands after the value, while for containers it still stands at the bracket,
// which open consumes.
JsonResult<Kind> TextReader::peek() {
  if (pending_) return pending_kind_;
  skip_white_space();
  token_ = pos_;
  // Tested before the text is looked at, so a value too deep fails whatever it is.
  if (depth_ > options_.max_value_depth) return std::unexpected(syntax(FailureKind::nesting_limit));
  if (pos_ >= text_.size()) return std::unexpected(syntax(FailureKind::end_of_input));
  const char c = text_[pos_];
  switch (c) {
    case '{':
      pending_kind_ = Kind::object;
      break;
    case '[':
      pending_kind_ = Kind::array;
      break;
    case '"':
      KORVEL_TRY(lex_string(string_));
      pending_kind_ = Kind::string;
      break;
    case 't':
      KORVEL_TRY(lex_literal("true"));
      boolean_ = true;
      pending_kind_ = Kind::boolean;
      break;
    case 'f':
      KORVEL_TRY(lex_literal("false"));
      boolean_ = false;
      pending_kind_ = Kind::boolean;
      break;
    case 'n':
      KORVEL_TRY(lex_literal("null"));
      pending_kind_ = Kind::null;
      break;
    default:
      if (c == '-' || is_digit(c)) {
        KORVEL_TRY(lex_number());
        pending_kind_ = Kind::number;
        break;
      }
      return std::unexpected(syntax(FailureKind::unexpected_character));
  }
  // Set only after lexing succeeded, so a failed value is never taken for a pending one.
  pending_ = true;
  return pending_kind_;
}

// Failures point at the exact character that differs: "trux" fails at the x. What follows the word
// is not looked at, so in "truex" the x is left for the next step to refuse.
JsonResult<void> TextReader::lex_literal(std::string_view word) {
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (pos_ + k >= text_.size()) {
      return std::unexpected(fail_at(pos_ + k, FailureClass::syntax, FailureKind::end_of_input));
    }
    if (text_[pos_ + k] != word[k]) {
      return std::unexpected(
          fail_at(pos_ + k, FailureClass::syntax, FailureKind::unexpected_character));
    }
  }
  pos_ += word.size();
  return {};
}

// Checks the grammar by hand while adding up the integer digits, then picks the narrowest form:
// unsigned, signed, or floating for fractions, exponents and integers beyond 64 bits.
JsonResult<void> TextReader::lex_number() {
  const std::size_t start = pos_;
  const std::size_t n = text_.size();
  auto fail = [&](FailureKind kind) {
    return std::unexpected(fail_at(pos_, FailureClass::syntax, kind));
  };
  auto need_digit = [&]() -> JsonResult<void> {
    if (pos_ >= n) return fail(FailureKind::end_of_input);
    if (!is_digit(text_[pos_])) return fail(FailureKind::invalid_number);
    return {};
  };
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  KORVEL_TRY(need_digit());
  std::uint64_t magnitude = 0;
  bool fits = true;
  if (text_[pos_] == '0') {
    ++pos_;
    // JSON allows no leading zeros, so "01" fails at the 1.
    if (pos_ < n && is_digit(text_[pos_])) return fail(FailureKind::invalid_number);
  } else {
    while (pos_ < n && is_digit(text_[pos_])) {
      const auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
      // Tests before multiplying, so the sum never wraps. With 1844674407370955161 so far, a 5
      // still fits and gives the largest 64-bit value, while a 6 does not. From then on magnitude
      // is stale and must not be used, but the loop still consumes the digits.
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) fits = false;
      if (fits) magnitude = magnitude * 10 + digit;
      ++pos_;
    }
  }
  bool integral = true;
  if (pos_ < n && text_[pos_] == '.') {
    integral = false;
    ++pos_;
    KORVEL_TRY(need_digit());
    while (pos_ < n && is_digit(text_[pos_]))
      ++pos_;
  }
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    integral = false;
    ++pos_;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    KORVEL_TRY(need_digit());
    while (pos_ < n && is_digit(text_[pos_]))
      ++pos_;
  }
  if (integral && fits) {
    // With negative_zero_is_negative set, "-0" passes on to the branch below and comes out in the
    // signed form with value 0.
    if (!negative || (magnitude == 0 && !options_.negative_zero_is_negative)) {
      // "-0" is the integer zero.
      number_ = Number{Number::Form::unsigned_integer, magnitude, 0, 0.0};
      return {};
    }
    constexpr std::uint64_t min_magnitude = std::uint64_t{1} << 63;
    if (magnitude <= min_magnitude) {
      // The magnitude 2^63 has no positive int64 counterpart, so the minimum is written directly
      // instead of being negated.
      const std::int64_t value = magnitude == min_magnitude
                                     ? std::numeric_limits<std::int64_t>::min()
                                     : -static_cast<std::int64_t>(magnitude);
      number_ = Number{Number::Form::signed_integer, 0, value, 0.0};
      return {};
    }
  }
  // Integers that did not fit arrive here too and become the nearest double, so they may lose
  // digits.
  const std::string_view literal = text_.substr(start, pos_ - start);
  double value = 0.0;
  const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  if (ec == std::errc::result_out_of_range) {
    if (overflows(literal)) {
      return std::unexpected(
          fail_at(start, FailureClass::syntax, FailureKind::number_out_of_range));
    }
    // Too small for a double, such as "1e-400": this counts as zero with its sign kept, not as a
    // failure.
    value = negative ? -0.0 : 0.0;
  } else if (ec != std::errc{} || end != literal.data() + literal.size() || !std::isfinite(value)) {
    return std::unexpected(fail_at(start, FailureClass::syntax, FailureKind::number_out_of_range));
  }
  number_ = Number{Number::Form::floating, 0, 0, value};
  return {};
}

// Decodes into out, with pos_ at the opening quote on entry and after the closing quote on
// success. On failure out may hold the part decoded so far.
JsonResult<void> TextReader::lex_string(std::string& out) {
  out.clear();
  const std::size_t n = text_.size();
  const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
  ++pos_;  // opening quote
  auto fail = [&](std::size_t offset, FailureKind kind) {
    return std::unexpected(fail_at(offset, FailureClass::syntax, kind));
  };
  auto read_hex4 = [&](std::size_t at) -> JsonResult<std::uint32_t> {
    std::uint32_t value = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      if (at + k >= n) return fail(at + k, FailureKind::end_of_input);
      const int h = hex_digit_value(text_[at + k]);
      if (h < 0) return fail(at + k, FailureKind::invalid_escape);
      value = value * 16 + static_cast<std::uint32_t>(h);
    }
    return value;
  };
  while (true) {
    const std::size_t run = pos_;
    while (pos_ < n) {
      const unsigned char b = bytes[pos_];
      if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
      ++pos_;
    }
    // Plain ASCII is copied as a whole run; only quotes, backslashes, control characters and
    // non-ASCII bytes stop the inner loop.
    out.append(text_.data() + run, pos_ - run);
    if (pos_ >= n) return fail(pos_, FailureKind::end_of_input);
    const unsigned char b = bytes[pos_];
    if (b == '"') {
      ++pos_;
      return {};
    }
    if (b < 0x20) return fail(pos_, FailureKind::control_character);
    if (b >= 0x80) {
      const Utf8Sequence sequence = read_utf8_sequence(text_.substr(pos_));
      // A sequence that the end of the text cuts short counts as missing input, not as bad UTF-8,
      // and is reported at the end.
      if (sequence.kind == Utf8Sequence::Kind::cut_off) return fail(n, FailureKind::end_of_input);
      if (sequence.kind == Utf8Sequence::Kind::ill_formed)
        return fail(pos_, FailureKind::invalid_utf8);
      out.append(text_.data() + pos_, sequence.length);
      pos_ += sequence.length;
      continue;
    }
    // An escape.
    const std::size_t escape = pos_;
    if (pos_ + 1 >= n) return fail(n, FailureKind::end_of_input);
    const char e = text_[pos_ + 1];
    pos_ += 2;
    switch (e) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        std::uint32_t cp = KORVEL_TRY(read_hex4(pos_));
        pos_ += 4;
        // A low half may only come second, so one met here has no partner.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(escape, FailureKind::lone_surrogate);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 1 >= n) return fail(n, FailureKind::end_of_input);
          if (text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
            return fail(escape, FailureKind::lone_surrogate);
          }
          // pos_ stands at the second backslash, so the digits begin two characters on. The 6
          // added below covers the backslash, the u and those four digits.
          const std::uint32_t low = KORVEL_TRY(read_hex4(pos_ + 2));
          if (low < 0xDC00 || low > 0xDFFF) return fail(escape, FailureKind::lone_surrogate);
          pos_ += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default:
        return fail(escape, FailureKind::invalid_escape);
    }
  }
}

// On a wrong type the value stays pending, here and in the other read methods, so the caller can
// still read it as another type.
JsonResult<void> TextReader::read_null() {
  const Kind kind = KORVEL_TRY(peek());
  if (kind != Kind::null) return std::unexpected(structure(FailureKind::wrong_type));
  pending_ = false;
  return {};
}

JsonResult<bool> TextReader::read_bool() {
  const Kind kind = KORVEL_TRY(peek());
  if (kind != Kind::boolean) return std::unexpected(structure(FailureKind::wrong_type));
  pending_ = false;
  return boolean_;
}

JsonResult<Number> TextReader::read_number() {
  const Kind kind = KORVEL_TRY(peek());
  if (kind != Kind::number) return std::unexpected(structure(FailureKind::wrong_type));
  pending_ = false;
  return number_;
}

JsonResult<void> TextReader::read_string(std::string& out) {
  const Kind kind = KORVEL_TRY(peek());
  if (kind != Kind::string) return std::unexpected(structure(FailureKind::wrong_type));
  pending_ = false;
  // Swapping avoids a copy and hands the caller's old buffer to the reader for reuse; lex_string
  // clears it before writing.
  out.swap(string_);
  return {};
}

// A wrong type or a reached limit leaves the value pending and the depth unchanged. On success the
// matching next_member, next_element or end_object must take depth_ down again.
JsonResult<void> TextReader::open(Kind kind) {
  const Kind found = KORVEL_TRY(peek());
  if (found != kind) return std::unexpected(structure(FailureKind::wrong_type));
  // Checked before descending, so no input nests the readers beyond the limit.
  if (depth_ >= options_.max_depth) return std::unexpected(syntax(FailureKind::nesting_limit));
  pending_ = false;
  ++pos_;
  ++depth_;
  after_open_ = true;
  return {};
}

JsonResult<void> TextReader::begin_object() {
  return open(Kind::object);
}
JsonResult<void> TextReader::begin_array() {
  return open(Kind::array);
}

// Returns true with pos_ after the colon, ready for peek, or false once the closing brace is
// consumed. The caller must have read or skipped the previous value, since a comma or brace is
// expected next.
JsonResult<bool> TextReader::next_member(std::string& key) {
  pending_ = false;
  skip_white_space();
  token_ = pos_;
  if (pos_ >= text_.size()) return std::unexpected(syntax(FailureKind::end_of_input));
  char c = text_[pos_];
  // Only the first member comes without a comma. The flag is cleared at once so that it cannot
  // leak into an enclosing container when this one is empty.
  const bool first = after_open_;
  after_open_ = false;
  if (c == '}') {
    ++pos_;
    --depth_;
    return false;
  }
  if (!first) {
    if (c != ',') return std::unexpected(syntax(FailureKind::unexpected_character));
    ++pos_;
    skip_white_space();
    token_ = pos_;
    if (pos_ >= text_.size()) return std::unexpected(syntax(FailureKind::end_of_input));
    c = text_[pos_];
  }
  // This also refuses a trailing comma: in {"a":1,} the brace after the comma is not a quote.
  if (c != '"') return std::unexpected(syntax(FailureKind::unexpected_character));
  const std::size_t key_start = pos_;
  KORVEL_TRY(lex_string(key));
  skip_white_space();
  if (pos_ >= text_.size()) {
    return std::unexpected(fail_at(pos_, FailureClass::syntax, FailureKind::end_of_input));
  }
  if (text_[pos_] != ':') {
    return std::unexpected(fail_at(pos_, FailureClass::syntax, FailureKind::unexpected_character));
  }
  ++pos_;
  // Points failures about the member, such as duplicate_key, at its key until the next peek moves
  // token_.
  token_ = key_start;
  return true;
}

// Closes an object whose expected members have all been read, without asking next_member for one
// more. A comma here announces a further member, hence too_many_elements.
JsonResult<void> TextReader::end_object() {
  pending_ = false;
  skip_white_space();
  token_ = pos_;
  after_open_ = false;
  if (pos_ >= text_.size()) return std::unexpected(syntax(FailureKind::end_of_input));
  if (text_[pos_] == '}') {
    ++pos_;
    --depth_;
    return {};
  }
  if (text_[pos_] == ',') return std::unexpected(syntax(FailureKind::too_many_elements));
  return std::unexpected(syntax(FailureKind::unexpected_character));
}

// Like next_member, but after a comma it does not look at what follows. In [1,] it returns true,
// and the peek for the element then refuses the bracket.
JsonResult<bool> TextReader::next_element() {
  pending_ = false;
  skip_white_space();
  token_ = pos_;
  if (pos_ >= text_.size()) return std::unexpected(syntax(FailureKind::end_of_input));
  const char c = text_[pos_];
  const bool first = after_open_;
  after_open_ = false;
  if (c == ']') {
    ++pos_;
    --depth_;
    return false;
  }
  if (first) return true;
  if (c != ',') return std::unexpected(syntax(FailureKind::unexpected_character));
  ++pos_;
  return true;
}

// Skipped text is lexed and checked like any other, but duplicate keys go unnoticed because no
// members are kept.
JsonResult<void> TextReader::skip_value() {
  return walk<false>(nullptr);
}

JsonResult<JsonValue> TextReader::read_value() {
  JsonValue out;
  KORVEL_TRY(walk<true>(&out));
  return out;
}

namespace {

using ObjectItems = JsonValue::object_t::Container;

// Members of a large object under construction, for duplicate lookups in constant time.
using KeyIndex = std::unordered_map<std::string, std::size_t>;
// Up to this many members, comparing keys one by one needs no hash table; the seventeenth creates
// the index.
constexpr std::size_t kLinearLookupLimit = 16;

// One open container on walk's stack. index stays null for arrays and small objects, and maps each
// key to its position, which stays right when the member list reallocates.
struct Frame {
  JsonValue* container;  // null while skipping
  bool object;
  std::unique_ptr<KeyIndex> index;
};

// An object's members are gathered here and moved into it, at its exact size, once it
// closes: grown in place, its members (whose keys are const) would be copied at every
// growth. One list per depth of open objects, kept by the thread for its next documents.
using Members = std::vector<std::pair<std::string, JsonValue>>;
// Past this many members, or this depth, a list is given back rather than kept for the next
// document.
constexpr std::size_t kKeptMembers = 1024;
constexpr std::size_t kKeptDepths = 16;

// Works as a stack over the thread's pool: the first used_ lists belong to open objects, outermost
// first. walk is the sole user and runs to its end before another starts on the thread, so
// starting from 0 is sound.
class MemberLists {
 public:
  MemberLists() : lists_(pool()) {}
  // A failed read leaves no values behind.
  ~MemberLists() {
    for (std::size_t k = 0; k < used_; ++k)
      lists_[k].clear();
  }
  MemberLists(const MemberLists&) = delete;
  MemberLists& operator=(const MemberLists&) = delete;

  Members& open() {
    // Growing lists_ moves the inner vectors, which keep their element storage. Pointers that walk
    // holds to values in outer lists therefore stay valid, while references to the lists
    // themselves do not.
    if (used_ == lists_.size()) lists_.emplace_back();
    Members& members = lists_[used_++];
    members.clear();
    return members;
  }
  Members& current() { return lists_[used_ - 1]; }
  // Moves the innermost list's members into `object` and closes it.
  void close(JsonValue& object) {
    Members& members = lists_[--used_];
    // Items are appended straight to the underlying container; walk has already looked up each
    // key, so none repeats.
    auto& items = static_cast<ObjectItems&>(object.get_ref<JsonValue::object_t&>());
    items.reserve(members.size());
    for (auto& [key, value] : members)
      items.emplace_back(std::move(key), std::move(value));
    // used_ is already lowered and equals the closed list's index, so indexes 0 to 15 are kept.
    // Swapping with an empty list frees the memory, whereas clear keeps the capacity.
    if (members.capacity() > kKeptMembers || used_ >= kKeptDepths)
      Members().swap(members);
    else
      members.clear();
  }

 private:
  static std::vector<Members>& pool() {
    thread_local std::vector<Members> lists;
    return lists;
  }

  std::vector<Members>& lists_;
  std::size_t used_ = 0;
};

}  // namespace

// One value, without recursion: the stack holds the open containers. With Build the value
// is stored in `*out`.
template <bool Build>
JsonResult<void> TextReader::walk(JsonValue* out) {
  std::vector<Frame> stack;
  std::string key;
  JsonValue* slot = out;  // where the next value goes
  // Optional so that skipping never touches the thread's pool.
  std::optional<MemberLists> lists;
  if constexpr (Build) lists.emplace();
  while (true) {
    const Kind kind = KORVEL_TRY(peek());
    if (kind == Kind::object || kind == Kind::array) {
      // open peeks again, but the value is pending, so nothing is lexed twice.
      KORVEL_TRY(open(kind));
      if constexpr (Build) {
        *slot = kind == Kind::object ? JsonValue(JsonValue::value_t::object)
                                     : JsonValue(JsonValue::value_t::array);
        if (kind == Kind::object) lists->open();
      }
      // slot is the container just created, and its address holds while it is open: the parent
      // gains no elements until this one closes.
      stack.push_back(Frame{slot, kind == Kind::object, nullptr});
    } else {
      pending_ = false;
      if constexpr (Build) {
        switch (kind) {
          case Kind::null:
            *slot = nullptr;
            break;
          case Kind::boolean:
            *slot = boolean_;
            break;
          case Kind::string:
            *slot = std::move(string_);
            // A moved-from string has an unspecified value, so it is brought back to a known one.
            string_.clear();
            break;
          case Kind::number:
            switch (number_.form) {
              case Number::Form::unsigned_integer:
                *slot = number_.u;
                break;
              case Number::Form::signed_integer:
                *slot = number_.i;
                break;
              case Number::Form::floating:
                *slot = number_.d;
                break;
            }
            break;
          default:
            break;
        }
      }
    }
    // Close containers until one has a further value, or the outermost is done.
    while (true) {
      // An empty stack means the value just finished was the outermost one.
      if (stack.empty()) return {};
      Frame& frame = stack.back();
      if (frame.object) {
        const bool more = KORVEL_TRY(next_member(key));
        if (!more) {
          // The object gets its members only now; until this point they live in the innermost
          // list.
          if constexpr (Build) lists->close(*frame.container);
          stack.pop_back();
          continue;
        }
        if constexpr (Build) {
          Members& items = lists->current();
          // The list's size stands for "not found".
          std::size_t found = items.size();
          if (frame.index) {
            const auto it = frame.index->find(key);
            if (it != frame.index->end()) found = it->second;
          } else {
            for (std::size_t k = 0; k < items.size(); ++k) {
              if (items[k].first == key) {
                found = k;
                break;
              }
            }
          }
          if (found != items.size()) {
            if (options_.refuse_duplicate_keys) {
              return std::unexpected(structure(FailureKind::duplicate_key));
            }
            // The first position stays; the later value replaces the earlier one.
            slot = &items[found].second;
          } else {
            items.emplace_back(key, JsonValue());
            // The new member is already in the list, so building the index covers it too; later
            // members are added singly below.
            if (!frame.index && items.size() > kLinearLookupLimit) {
              frame.index = std::make_unique<KeyIndex>();
              for (std::size_t k = 0; k < items.size(); ++k)
                frame.index->emplace(items[k].first, k);
            } else if (frame.index) {
              frame.index->emplace(key, items.size() - 1);
            }
            slot = &items.back().second;
          }
        }
        break;
      }
      const bool more = KORVEL_TRY(next_element());
      if (!more) {
        stack.pop_back();
        continue;
      }
      if constexpr (Build) {
        auto& elements = frame.container->get_ref<JsonValue::array_t&>();
        // Appends a null placeholder that the next round overwrites through slot. Growth may move
        // earlier elements, but those are complete and nothing points at them any more.
        elements.emplace_back();
        slot = &elements.back();
      }
      break;
    }
  }
}

// Used by read_value and skip_value; the template's body is in this source file, so both forms are
// instantiated here.
template JsonResult<void> TextReader::walk<true>(JsonValue*);
template JsonResult<void> TextReader::walk<false>(JsonValue*);

}  // namespace korvel::base::json

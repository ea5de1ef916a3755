/*
 * Trims, splits, counts and tests UTF-8 text. Where Unicode properties matter, ICU macros decode
 * one character at a time, move the index past it and give a negative value for ill-formed bytes.
 * The trimming and splitting functions return views into the caller's text, which must outlive
 * them.
 */
#include "korvel/base/unicode_text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <climits>
#include <cstdint>

namespace korvel::base {

namespace {

bool is_white(UChar32 c) {
  // A negative c stands for ill-formed bytes, which count as content and are thus never trimmed.
  return c >= 0 && u_isUWhiteSpace(c);
}

// The index of the first byte after the white space at the start of `text`.
std::int32_t white_prefix(std::string_view text) {
  // Callers must have checked that the size fits int32_t.
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto size = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < size) {
    std::int32_t at = begin;
    UChar32 c = 0;
    U8_NEXT(s, at, size, c);
    if (!is_white(c)) break;
    begin = at;
  }
  return begin;
}

}  // namespace

std::string_view trim_unicode_white_space(std::string_view text) {
  // ICU's macros index with int32_t; longer texts stay untrimmed.
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return text;
  const std::int32_t begin = white_prefix(text);
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  std::int32_t end = static_cast<std::int32_t>(text.size());
  // Stopping at begin matters for text that is all white space: begin is then the size, the loop
  // does not run and the result is empty.
  while (end > begin) {
    std::int32_t at = end;
    UChar32 c = 0;
    U8_PREV(s, 0, at, c);
    if (!is_white(c)) break;
    end = at;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string_view trim_start_unicode_white_space(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return text;
  return text.substr(static_cast<std::size_t>(white_prefix(text)));
}

std::vector<std::string_view> split_unicode_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  // A text too long for the index comes back as a single word.
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return {text};
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto size = static_cast<std::int32_t>(text.size());
  std::int32_t at = 0;
  std::int32_t word = -1;  // where the current word starts, -1 between words
  while (at < size) {
    const std::int32_t begin = at;
    UChar32 c = 0;
    U8_NEXT(s, at, size, c);
    if (is_white(c)) {
      // For "ab c" the space at 2 closes the word begun at 0, giving ab; c is still open at the
      // end and is added after the loop. Runs of white space yield no empty words.
      if (word >= 0) words.push_back(text.substr(word, begin - word));
      word = -1;
    } else if (word < 0) {
      word = begin;
    }
  }
  if (word >= 0) words.push_back(text.substr(word));
  return words;
}

std::size_t count_scalar_values(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    // Continuation bytes have the form 10xxxxxx, so in valid UTF-8 only the first byte of each
    // character counts: é is C3 A9 and adds one.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

// Empty text counts as invisible; an overlong one counts as visible without being read.
bool is_invisible_text(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto size = static_cast<std::int32_t>(text.size());
  std::int32_t at = 0;
  while (at < size) {
    UChar32 c = 0;
    U8_NEXT(s, at, size, c);
    if (c < 0) return false;  // ill-formed bytes show as U+FFFD
    if (!is_white(c) && !u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) &&
        u_charType(c) != U_FORMAT_CHAR)
      return false;
  }
  return true;
}

// Looks at the first character only; a control further on is not reported.
bool starts_with_bidi_control(std::string_view text) {
  if (text.empty() || text.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  std::int32_t at = 0;
  UChar32 c = 0;
  U8_NEXT(s, at, static_cast<std::int32_t>(text.size()), c);
  return c >= 0 && u_hasBinaryProperty(c, UCHAR_BIDI_CONTROL);
}

bool contains_control_character(std::string_view text) {
  for (std::size_t k = 0; k < text.size(); ++k) {
    const auto b = static_cast<unsigned char>(text[k]);
    // Tab and line breaks count as control characters too.
    if (b < 0x20 || b == 0x7F) return true;
    // U+0080 to U+009F are encoded as C2 80 to C2 9F. C2 is never a continuation byte, so it
    // cannot be the tail of another character.
    if (b == 0xC2 && k + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[k + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace korvel::base

/*
 * Checks and repairs UTF-8. read_utf8_sequence classifies the bytes at the front of its input and
 * says how many to consume, always at least one; the validator stops at the first sequence that
 * isn't well formed, and the lossy decoder puts U+FFFD in its place and goes on.
 */
#include "korvel/base/utf8.hpp"

namespace korvel::base {

Utf8Sequence read_utf8_sequence(std::string_view bytes) {
  using Kind = Utf8Sequence::Kind;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  // Reads p[0] unconditionally, so `bytes` must not be empty; both loops below check that first.
  const unsigned char lead = p[0];
  if (lead < 0x80) return {Kind::well_formed, 1};
  std::size_t length = 0;
  // The range of the second byte narrows for the leads that could encode an overlong
  // form, a surrogate or a code point above U+10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {Kind::ill_formed, 1};
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (k >= bytes.size()) return {Kind::cut_off, k};
    if (p[k] < low || p[k] > high) return {Kind::ill_formed, k};
    // The narrowed range applies to the second byte alone.
    low = 0x80;
    high = 0xBF;
  }
  return {Kind::well_formed, length};
}

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    if (static_cast<unsigned char>(bytes.front()) < 0x80) {
      bytes.remove_prefix(1);
      continue;
    }
    const Utf8Sequence sequence = read_utf8_sequence(bytes);
    if (sequence.kind != Utf8Sequence::Kind::well_formed) return false;
    bytes.remove_prefix(sequence.length);
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    // One replacement per bad run: E2 82 41 is ill formed after 2 bytes, giving U+FFFD and then
    // 'A'.
    const Utf8Sequence sequence = read_utf8_sequence(bytes);
    if (sequence.kind == Utf8Sequence::Kind::well_formed)
      out.append(bytes.substr(0, sequence.length));
    else
      out += replacement;
    bytes.remove_prefix(sequence.length);
  }
  return out;
}

}  // namespace korvel::base

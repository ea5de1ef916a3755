/*
 * Makes random version 4 UUID text and parses UUID text into its 16 bytes. Parsing looks at the
 * length first, strips braces or a URN prefix, and leaves the digits and hyphens to one strict
 * reader, so malformed text gives nullopt. The yes-or-no check is a parse whose bytes are dropped,
 * so the two cannot disagree.
 */
#include "korvel/base/uuid.hpp"

#include <array>
#include <cstddef>

#include "korvel/base/crypto/digest.hpp"
#include "korvel/base/crypto/random.hpp"

namespace korvel::base {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `lower` must already be lower case, since only `text` is folded, and only its ASCII letters.
bool equal_ignoring_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// 32 hex digits, with hyphens exactly after digits 8, 12, 16 and 20 when `hyphens`.
std::optional<std::array<std::uint8_t, 16>> read_digits(std::string_view text, bool hyphens) {
  if (text.size() != (hyphens ? 36u : 32u)) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  std::size_t digit = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Each index is the digit count plus the hyphens before it: 8, 12 + 1, 16 + 2, 20 + 3.
    if (hyphens && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int value = hex_digit(text[i]);
    if (value < 0) return std::nullopt;
    // An even digit fills the high half of its byte and an odd one the low half: "4f" gives 0x40,
    // then 0x4F.
    bytes[digit / 2] =
        static_cast<std::uint8_t>(bytes[digit / 2] | (digit % 2 == 0 ? value << 4 : value));
    ++digit;
  }
  return bytes;
}

}  // namespace

std::string new_uuid_text() {
  std::array<std::byte, 16> bytes{};
  crypto::random_bytes(bytes);
  bytes[6] = (bytes[6] & std::byte{0x0F}) | std::byte{0x40};  // version 4
  // Keeps the low six bits: 0xFF becomes 0xBF.
  bytes[8] = (bytes[8] & std::byte{0x3F}) | std::byte{0x80};  // variant 10
  const std::string hex = crypto::to_hex(bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

std::optional<std::array<std::uint8_t, 16>> parse_uuid_text(std::string_view text) {
  constexpr std::string_view urn = "urn:uuid:";
  if (text.size() == 32) return read_digits(text, false);
  if (text.size() == 36) return read_digits(text, true);
  // Braces are accepted only around the hyphenated form, hence 36 + 2.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}')
    return read_digits(text.substr(1, 36), true);
  if (text.size() == urn.size() + 36 && equal_ignoring_case(text.substr(0, urn.size()), urn))
    return read_digits(text.substr(urn.size()), true);
  return std::nullopt;
}

bool is_uuid_text(std::string_view text) {
  return parse_uuid_text(text).has_value();
}

}  // namespace korvel::base

#include "korvel/base/crypto/base64url.hpp"

#include <array>
#include <cstdint>
#include <string_view>

namespace korvel::base::crypto {

namespace {
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
}

std::string base64url_encode(std::span<const std::byte> bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const auto v = (std::to_integer<std::uint32_t>(bytes[i]) << 16) |
                   (std::to_integer<std::uint32_t>(bytes[i + 1]) << 8) |
                   std::to_integer<std::uint32_t>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const auto v = std::to_integer<std::uint32_t>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    const auto v = (std::to_integer<std::uint32_t>(bytes[i]) << 16) |
                   (std::to_integer<std::uint32_t>(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

}  // namespace korvel::base::crypto

namespace korvel::base::crypto {

namespace {

// The 6-bit value of each byte in the standard alphabet, or 0xff.
constexpr std::array<std::uint8_t, 256> standard_sextets() {
  std::array<std::uint8_t, 256> table{};
  table.fill(0xff);
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t k = 0; k < alphabet.size(); ++k)
    table[static_cast<unsigned char>(alphabet[k])] = static_cast<std::uint8_t>(k);
  return table;
}

}  // namespace

std::optional<std::string> decode_base64_canonical(std::string_view text) {
  static constexpr std::array<std::uint8_t, 256> sextets = standard_sextets();
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::string();
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t padding = text[text.size() - 1] != '='   ? 0
                              : text[text.size() - 2] == '=' ? 2
                                                             : 1;
  // Megabytes of cached knowledge are decoded at start-up: written in place, a quantum at a
  // time, with one check per quantum.
  std::string out(text.size() / 4 * 3 - padding, '\0');
  auto* to = reinterpret_cast<unsigned char*>(out.data());
  const std::size_t whole = text.size() / 4 - 1;
  for (std::size_t q = 0; q < whole; ++q, in += 4, to += 3) {
    const std::uint32_t a = sextets[in[0]], b = sextets[in[1]], c = sextets[in[2]],
                        d = sextets[in[3]];
    if ((a | b | c | d) & 0x80) return std::nullopt;
    const std::uint32_t value = a << 18 | b << 12 | c << 6 | d;
    to[0] = static_cast<unsigned char>(value >> 16);
    to[1] = static_cast<unsigned char>(value >> 8);
    to[2] = static_cast<unsigned char>(value);
  }
  // The last quantum, which may be padded.
  std::uint32_t value = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const std::uint32_t v = k < 4 - padding ? sextets[in[k]] : 0;
    if (v & 0x80) return std::nullopt;
    value = value << 6 | v;
  }
  // The bits the padding leaves unused must be zero, or another text encodes the same.
  if ((padding == 1 && (value & 0xff) != 0) || (padding == 2 && (value & 0xffff) != 0))
    return std::nullopt;
  to[0] = static_cast<unsigned char>(value >> 16);
  if (padding < 2) to[1] = static_cast<unsigned char>(value >> 8);
  if (padding < 1) to[2] = static_cast<unsigned char>(value);
  return out;
}

namespace {
// The 6-bit value of an alphabet character, or -1.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}
}  // namespace

std::optional<std::string> base64url_decode(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int held = 0;
  for (const char c : text) {
    const int v = sextet(c);
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out += static_cast<char>((bits >> held) & 0xFF);
    }
  }
  // What is left over (2 or 4 bits) must be zero, or another text decodes to the same bytes.
  if ((bits & ((1u << held) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace korvel::base::crypto

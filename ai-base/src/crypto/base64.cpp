/*
 * Encodes bytes as standard, padded base64: each three bytes become four characters of six bits,
 * and a shorter tail is filled up with '='. "Man" gives "TWFu", "Ma" gives "TWE=" and "M" gives
 * "TQ==".
 */
#include "korvel/base/crypto/base64.hpp"

#include <array>
#include <cstdint>

namespace korvel::base::crypto {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Exact size, rounded up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t k = 0;
  for (; k + 3 <= bytes.size(); k += 3) {
    // The unsigned char casts keep bytes above 127 from being sign-extended over their neighbours.
    const std::uint32_t v = static_cast<unsigned char>(bytes[k]) << 16 |
                            static_cast<unsigned char>(bytes[k + 1]) << 8 |
                            static_cast<unsigned char>(bytes[k + 2]);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - k;
  if (rest == 0) return out;
  std::uint32_t v = static_cast<unsigned char>(bytes[k]) << 16;
  if (rest == 2) v |= static_cast<unsigned char>(bytes[k + 1]) << 8;
  out += kAlphabet[v >> 18 & 63];
  out += kAlphabet[v >> 12 & 63];
  out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
  out += '=';
  return out;
}

}  // namespace korvel::base::crypto

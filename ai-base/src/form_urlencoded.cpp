#include "korvel/base/form_urlencoded.hpp"

#include <cstddef>
#include <cstdint>

namespace korvel::base {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "+" to space, then percent-decoding; a "%" not followed by two hex digits stays a "%".
std::string unescape(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t k = 0; k < in.size(); ++k) {
    const char c = in[k];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && k + 2 < in.size() && hex_digit(in[k + 1]) >= 0 &&
               hex_digit(in[k + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(in[k + 1]) * 16 + hex_digit(in[k + 2])));
      k += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// UTF-8 decoding as the WHATWG Encoding standard does it: each maximal subpart of an
// ill-formed sequence becomes one U+FFFD, and the byte that broke a sequence is read again
// as the start of the next one. A byte order mark is kept.
std::string decode_utf8(std::string_view in) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  std::size_t start = 0;  // first byte of the sequence being read
  int needed = 0;
  int seen = 0;
  std::uint8_t lower = 0x80;
  std::uint8_t upper = 0xBF;
  std::size_t k = 0;
  while (k < in.size()) {
    const auto byte = static_cast<std::uint8_t>(in[k]);
    if (needed == 0) {
      start = k;
      if (byte <= 0x7F) {
        out.push_back(static_cast<char>(byte));
      } else if (byte >= 0xC2 && byte <= 0xDF) {
        needed = 1;
      } else if (byte >= 0xE0 && byte <= 0xEF) {
        if (byte == 0xE0) lower = 0xA0;
        if (byte == 0xED) upper = 0x9F;
        needed = 2;
      } else if (byte >= 0xF0 && byte <= 0xF4) {
        if (byte == 0xF0) lower = 0x90;
        if (byte == 0xF4) upper = 0x8F;
        needed = 3;
      } else {
        out += replacement;
      }
      ++k;
      continue;
    }
    if (byte < lower || byte > upper) {
      // Broken sequence: one replacement, and this byte starts afresh.
      needed = 0;
      seen = 0;
      lower = 0x80;
      upper = 0xBF;
      out += replacement;
      continue;
    }
    lower = 0x80;
    upper = 0xBF;
    ++seen;
    ++k;
    if (seen == needed) {
      out.append(in.substr(start, k - start));
      needed = 0;
      seen = 0;
    }
  }
  if (needed != 0) out += replacement;
  return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (true) {
    const std::size_t amp = input.find('&');
    const std::string_view piece = input.substr(0, amp);
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      const std::string_view name = piece.substr(0, eq);
      const std::string_view value =
          eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
      pairs.emplace_back(decode_utf8(unescape(name)), decode_utf8(unescape(value)));
    }
    if (amp == std::string_view::npos) break;
    input.remove_prefix(amp + 1);
  }
  return pairs;
}

}  // namespace korvel::base

#include "korvel/base/form_urlencoded.hpp"

#include "korvel/base/utf8.hpp"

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
      pairs.emplace_back(decode_utf8_lossy(unescape(name)), decode_utf8_lossy(unescape(value)));
    }
    if (amp == std::string_view::npos) break;
    input.remove_prefix(amp + 1);
  }
  return pairs;
}

}  // namespace korvel::base

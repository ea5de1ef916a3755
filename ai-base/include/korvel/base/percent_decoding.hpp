// Hex digits and the percent-decoding of the URL standard, for the URL host parser, the
// form decoder and the router's path parameters. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace korvel::base {

// The value of an ASCII hex digit (either case); -1 for any other byte.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%" and two hex digits become the byte they name; a "%" without two hex digits after it
// stays as it is. Any bytes may come out.
std::string percent_decode(std::string_view text);

}  // namespace korvel::base

/*
 * Splits a form-encoded text into decoded name and value pairs, in input order and with repeated
 * names kept.
 */
#include "korvel/base/form_urlencoded.hpp"

#include <algorithm>
#include <cstddef>

#include "korvel/base/percent_decoding.hpp"
#include "korvel/base/utf8.hpp"

namespace korvel::base {
namespace {

// "+" to space, then percent-decoding: an encoded "+" stays a "+".
std::string unescape(std::string_view in) {
  std::string spaced(in);
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  return percent_decode(spaced);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (true) {
    const std::size_t amp = input.find('&');
    const std::string_view piece = input.substr(0, amp);
    // Doubled or trailing "&" gives no pair, while a lone "=" gives a pair of two empty strings.
    if (!piece.empty()) {
      // Only the first "=" splits, and before decoding: "a=b%3Dc=d" gives the name "a" and the
      // value "b=c=d".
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

// Fuzz target over the URL parser. Beyond "no crash", every accepted input must serialise to
// an href that parses back to the same URL, and the parts must hold what the parser promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "korvel/base/url.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto url = korvel::base::parse_url(text);
  if (!url) return 0;
  const std::string href = url->href();
  const auto again = korvel::base::parse_url(href);
  check(again.has_value() && *again == *url && again->href() == href);
  check(!url->scheme.empty());
  check(!url->port || url->port != korvel::base::default_port(url->scheme));
  check(!url->opaque_path || !url->host);
  if (korvel::base::is_special_scheme(url->scheme)) check(url->host && !url->opaque_path);
  // Everything but the opaque path's spaces comes out as visible ASCII.
  for (const char c : href)
    check(c > 0x20 && c < 0x7F ? true : (c == ' ' && url->opaque_path));
  return 0;
}

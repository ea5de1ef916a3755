// Fuzz target over the URL parser, on its own and resolving the input against fixed bases.
// Beyond "no crash", every accepted input must serialise to an href that parses back to the
// same URL, and the parts must hold what the parser promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/base/url.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void check_parsed(const korvel::base::Url& url) {
  const std::string href = url.href();
  const auto again = korvel::base::parse_url(href);
  check(again.has_value() && *again == url && again->href() == href);
  check(!url.scheme.empty());
  check(!url.port || url.port != korvel::base::default_port(url.scheme));
  check(!url.opaque_path || !url.host);
  if (korvel::base::is_special_scheme(url.scheme)) check(url.host && !url.opaque_path);
  // Everything but the opaque path's spaces comes out as visible ASCII.
  for (const char c : href)
    check(c > 0x20 && c < 0x7F ? true : (c == ' ' && url.opaque_path));
}

// A manifest's address, and bases that reach the other branches: a path without a host, a
// drive letter, an opaque path.
const std::vector<korvel::base::Url>& bases() {
  static const std::vector<korvel::base::Url> parsed = [] {
    std::vector<korvel::base::Url> out;
    for (const char* href : {"https://h.example:8443/a/b/manifest.json?q#f", "sc:/a/b?q",
                             "file:///C:/a/b", "mailto:x?y"}) {
      auto url = korvel::base::parse_url(href);
      check(url.has_value());
      out.push_back(std::move(*url));
    }
    return out;
  }();
  return parsed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto url = korvel::base::parse_url(text);
  if (url) check_parsed(*url);
  for (const auto& base : bases()) {
    const auto resolved = korvel::base::parse_url(text, base);
    if (resolved) check_parsed(*resolved);
    // Only a scheme of the base's own, if special, reads the base; any other stands alone.
    if (url && (url->scheme != base.scheme || !korvel::base::is_special_scheme(base.scheme)))
      check(resolved == url);
  }
  return 0;
}

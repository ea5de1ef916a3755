/*
 * Answers scheme questions and writes a parsed Url back as text. The parts are joined as they
 * stand, without encoding, so they must already be in the form the parser leaves them in.
 */
#include "korvel/base/url.hpp"

namespace korvel::base {

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "file" || default_port(scheme).has_value();
}

std::optional<std::uint16_t> Url::port_or_default() const {
  return port ? port : default_port(scheme);
}

std::string Url::href() const {
  std::string out = scheme + ':';
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ':' + password;
      out += '@';
    }
    out += *host;
    if (port) out += ':' + std::to_string(*port);
  } else if (!opaque_path && path.starts_with("//")) {
    // Without this, the first empty segment would read back as an authority.
    out += "/.";
  }
  out += path;
  // An empty but present query still prints its '?', so it stays distinct from no query at all;
  // the fragment works alike.
  if (query) out += '?' + *query;
  if (fragment) out += '#' + *fragment;
  return out;
}

}  // namespace korvel::base

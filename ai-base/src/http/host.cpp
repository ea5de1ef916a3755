/*
 * Reads header values as plain text and turns the Host header into a URL that names only a host
 * and optional port. Lookup, text check and parsing run in that order, and a failure at any step
 * gives nullopt.
 */
#include "korvel/base/http/host.hpp"

#include <string>

namespace korvel::base::http {

std::optional<std::string_view> visible_text(std::string_view value) {
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return std::nullopt;
  }
  return value;
}

std::optional<std::string_view> header_text(const boost::beast::http::fields& headers,
                                            std::string_view name) {
  const auto found = headers.find(name);
  if (found == headers.end()) return std::nullopt;
  return visible_text(found->value());
}

std::optional<Url> parse_host_header(const boost::beast::http::fields& headers,
                                     std::string_view scheme) {
  const auto text = header_text(headers, "host");
  if (!text) return std::nullopt;
  auto url = parse_url(std::string(scheme) + "://" + std::string(*text));
  if (!url || !url->host || url->path != "/" || url->query || url->fragment ||
      !url->username.empty() || !url->password.empty()) {
    return std::nullopt;
  }
  return url;
}

}  // namespace korvel::base::http

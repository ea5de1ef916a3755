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

std::optional<Url> parse_host_header(const boost::beast::http::fields& headers,
                                     std::string_view scheme) {
  const auto found = headers.find(boost::beast::http::field::host);
  if (found == headers.end()) return std::nullopt;
  const auto text = visible_text(found->value());
  if (!text) return std::nullopt;
  auto url = parse_url(std::string(scheme) + "://" + std::string(*text));
  if (!url || !url->host || url->path != "/" || url->query || url->fragment ||
      !url->username.empty() || !url->password.empty()) {
    return std::nullopt;
  }
  return url;
}

}  // namespace korvel::base::http

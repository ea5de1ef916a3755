/*
 * Reduces a typed server address to its scheme, host and port, or refuses it.
 */
#include "korvel/chat/transport/server_url.hpp"

#include "korvel/base/unicode_text.hpp"
#include "korvel/base/url.hpp"

namespace korvel::chat::transport {

Result<std::string> check_server_url(std::string_view typed) {
  const auto refused = [] { return std::unexpected(Error{"INVALID_SERVER_URL", 0}); };
  if (typed.size() > 2048) return refused();
  const auto url = base::parse_url(base::trim_unicode_white_space(typed));
  if (!url) return refused();
  if (url->scheme != "http" && url->scheme != "https") return refused();
  // Credentials, a query, a fragment or a deeper path are refused, not dropped.
  if (!url->host || url->host->empty() || !url->username.empty() || !url->password.empty() ||
      url->query || url->fragment || url->path != "/")
    return refused();
  // Built without a trailing slash, so a path that starts with one can be appended directly.
  std::string origin = url->scheme + "://" + *url->host;
  if (url->port) origin += ":" + std::to_string(*url->port);
  return origin;
}

}  // namespace korvel::chat::transport

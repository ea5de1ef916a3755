/*
 * Translates the HTTP client's error codes into the chat's own.
 */
#include "korvel/chat/transport/http_errors.hpp"

namespace korvel::chat::transport {

// An unlisted code becomes CONNECTION_INTERRUPTED. The status is 0 in each case, so
// discover_server cannot take these for a 404.
Error map_http_error(const base::Error& client_error) {
  const std::string& code = client_error.code;
  if (code == "TLS_CERTIFICATE_REFUSED") return Error{"SERVER_TLS_REJECTED", 0};
  if (code == "CONNECT_TIMEOUT" || code == "REQUEST_TIMEOUT") return Error{"SERVER_TIMEOUT", 0};
  if (code == "RESOLVE_FAILED" || code == "CONNECT_FAILED" || code == "TLS_FAILED" ||
      code == "PROXY_FAILED")
    return Error{"SERVER_UNREACHABLE", 0};
  return Error{"CONNECTION_INTERRUPTED", 0};
}

}  // namespace korvel::chat::transport

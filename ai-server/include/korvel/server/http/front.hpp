// The layers every request of the server passes, outermost first: the security headers, then
// the request guard (host, origin, local-only, body type, caller, maintenance), then the
// routes with their body limit. Each layer wraps the handler behind it and holds a copy of
// the front's parts; the result is shared read-only by every connection of a listener, and requests
// run on many threads at once.
#pragma once

#include <cstdint>

#include "korvel/base/http/message.hpp"
#include "korvel/server/http/front_parts.hpp"

namespace korvel::server::http {

// The request body limit of the server (32 MiB).
inline constexpr std::uint64_t request_body_limit = 33554432;

base::http::Handler security_headers(Front front, base::http::Handler inner);
base::http::Handler request_guard(Front front, base::http::Handler inner);

}  // namespace korvel::server::http

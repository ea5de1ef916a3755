// The layers every request of the server passes, outermost first: the security headers, the
// request guard (host, origin, local-only, body type, caller, maintenance), then the routes
// with their body limit. `build_router` assembles them over the route table into the one
// handler a listener serves. The handler holds a clone of the state and is shared read-only
// by every connection of its listener; requests run on many threads at once.
#pragma once

#include "korvel/base/http/message.hpp"
#include "korvel/server/http/auth.hpp"
#include "korvel/server/state/app_state.hpp"

namespace korvel::server::http {

// The request body limit of the server (32 MiB).
inline constexpr std::uint64_t request_body_limit = 33554432;

base::http::Handler security_headers(state::AppState state, base::http::Handler inner);
base::http::Handler request_guard(state::AppState state, base::http::Handler inner);
// The whole application: routes, fallback, guard and headers.
base::http::Handler build_router(state::AppState state);

// The caller the guard placed on the request; "AUTH_MISSING" 500 for a handler mounted
// outside the guard.
base::Result<Auth> auth_extractor(const base::http::Request& request);

}  // namespace korvel::server::http

// The server's whole HTTP application: the route table with its fallback under the request
// guard and the security headers. One is built for every listener; all are alike and share
// the state they are given.
#pragma once

#include "korvel/base/http/message.hpp"
#include "korvel/server/state/app_state.hpp"

namespace korvel::server::startup {

base::http::Handler build_router(state::AppState state);

}  // namespace korvel::server::startup

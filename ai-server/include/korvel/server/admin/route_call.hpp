// What an administration route works on: the whole application state.
#pragma once

#include "korvel/server/http/route.hpp"
#include "korvel/server/state/app_state.hpp"

namespace korvel::server::admin {

using AdminCall = http::RouteCall<state::AppState>;

}  // namespace korvel::server::admin

// GET /health (is the server up, which version) and GET /api/v1/status (the overview the
// console and the chat program show). Route handlers; they may run on many threads at once
// and take the main lock only while copying.
#pragma once

#include "korvel/base/json.hpp"
#include "korvel/server/http/route.hpp"

namespace korvel::server::admin {

base::Result<base::json::JsonValue> health(const http::RouteCall& call);
base::Result<base::json::JsonValue> status(const http::RouteCall& call);

}  // namespace korvel::server::admin

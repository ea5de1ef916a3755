// GET /health (is the server up, which version) and GET /api/v1/status (the overview the
// console and the chat program show). Route handlers; they may run on many threads at once
// and take the main lock only while copying.
#pragma once

#include "korvel/base/json.hpp"
#include "korvel/server/admin/route_call.hpp"

namespace korvel::server::admin {

base::Result<base::json::JsonValue> health(const AdminCall& call);
base::Result<base::json::JsonValue> status(const AdminCall& call);

}  // namespace korvel::server::admin

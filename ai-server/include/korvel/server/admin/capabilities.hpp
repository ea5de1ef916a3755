// GET /api/v1/capabilities: the fixed document that tells client programs what this server
// offers (API subset, features, attachments, Responses behaviour, limits, locales). Built from
// literals on every call. A route handler; any thread.
#pragma once

#include "korvel/base/json.hpp"
#include "korvel/server/admin/route_call.hpp"

namespace korvel::server::admin {

base::Result<base::json::JsonValue> capabilities(const AdminCall& call);

}  // namespace korvel::server::admin

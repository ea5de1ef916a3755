// The update routes: GET /api/v1/updates, GET /api/v1/releases, POST /api/v1/updates and
// DELETE /api/v1/updates/{id}, all for the scope "admin" (checked by the route table). Thin
// handlers over the update coordination (updates/update_routes.hpp); they may run on many
// threads at once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "korvel/base/json.hpp"
#include "korvel/server/admin/route_call.hpp"
#include "korvel/server/updates/update_routes.hpp"

namespace korvel::server::admin {

boost::asio::awaitable<base::Result<base::json::JsonValue>> updateStatus(const AdminCall& call);
boost::asio::awaitable<base::Result<base::json::JsonValue>> releases(const AdminCall& call);
boost::asio::awaitable<base::Result<base::json::JsonValue>> requestUpdate(
    const AdminCall& call, updates::UpdateReference body);
boost::asio::awaitable<base::Result<base::json::JsonValue>> cancelUpdate(const AdminCall& call);

}  // namespace korvel::server::admin

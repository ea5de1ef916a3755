// GET /api/v1/models/{id}/backends (`?engine=`): the backends report of one model
// (engine/backends_report.hpp). Route handler; any thread.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "korvel/base/error.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/admin/route_call.hpp"

namespace korvel::server::admin {

// The query (a failure is "INVALID_REQUEST" 400), then the report, which checks the scope.
boost::asio::awaitable<base::Result<base::json::JsonValue>> backendAvailability(
    const AdminCall& call);

}  // namespace korvel::server::admin

// POST /api/v1/network/diagnostics (the checks of an exposure, network/diagnostics.hpp) and
// POST /api/v1/network/firewall-plan (a plan from a fresh diagnostic,
// network/firewall_plans.hpp), both for the scope "admin".
#pragma once

#include <boost/asio/awaitable.hpp>

#include "korvel/base/json/value.hpp"
#include "korvel/server/admin/route_call.hpp"
#include "korvel/server/network/requests.hpp"

namespace korvel::server::admin {

boost::asio::awaitable<base::Result<base::json::JsonValue>> networkDiagnostics(
    const AdminCall& call, network::DiagnosticRequest body);

boost::asio::awaitable<base::Result<base::json::JsonValue>> firewallPlan(const AdminCall& call,
                                                                         network::PlanRequest body);

}  // namespace korvel::server::admin

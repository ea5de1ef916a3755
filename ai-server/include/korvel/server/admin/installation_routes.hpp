// Installing what the maker's catalog offers (scope "download"): POST
// /api/v1/installations/preview (`previewInstallation`) answers the plan of an offer (its
// engine, sizes, capacity, reason and `plan_token`) and changes nothing; POST
// /api/v1/installations (`install`) plans again, refuses a plan with a reason (507
// "INSTALLATION_SPACE_REQUIRED", else the reason with 503) or a changed token (409
// "INSTALLATION_PLAN_CHANGED"), registers an "install" operation and answers 202 with its id
// at once while a background task installs. Route handlers; any number may run at once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "korvel/base/http/message.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/admin/route_call.hpp"
#include "korvel/server/component_storage/installation.hpp"

namespace korvel::server::admin {

boost::asio::awaitable<base::Result<base::json::JsonValue>> previewInstallation(
    const AdminCall& call, component_storage::OfferReference body);
boost::asio::awaitable<base::Result<base::http::Response>> install(
    const AdminCall& call, component_storage::OfferReference body);

}  // namespace korvel::server::admin

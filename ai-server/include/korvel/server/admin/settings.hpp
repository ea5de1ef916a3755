// GET /api/v1/settings (`settings`) and PUT /api/v1/settings (`saveSettings`): reading the
// server's settings and replacing them whole under their revision. A save holds the network
// configuration lock, then changes the settings through `core_state::change_settings`; a new port
// or access mode is bound by the server body after the answer. Route handlers; they may run
// on many threads at once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "korvel/base/json.hpp"
#include "korvel/core/settings.hpp"
#include "korvel/server/admin/route_call.hpp"

namespace korvel::server::admin {

base::Result<base::json::JsonValue> settings(const AdminCall& call);
boost::asio::awaitable<base::Result<base::json::JsonValue>> saveSettings(const AdminCall& call,
                                                                         core::Settings body);

}  // namespace korvel::server::admin

// POST /api/v1/engine/unload (`unload`, scope "configure"): stops the loaded engine now
// instead of after the idle time, giving its memory back. Refused with "ENGINE_BUSY" 409
// while a job is loading or running; queued jobs stay queued and start an engine again when
// their turn comes. The same answer whether an engine was loaded or not. Route handler; it may
// run on many threads at once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "korvel/base/json.hpp"
#include "korvel/server/admin/route_call.hpp"

namespace korvel::server::admin {

boost::asio::awaitable<base::Result<base::json::JsonValue>> unload(const AdminCall& call);

}  // namespace korvel::server::admin

// The installed components (GET /api/v1/installed, `installed`, scope "read": the installed
// offers, stored and effective profiles, the default model) and their removal (DELETE
// /api/v1/installed/{id}, `removeComponent`, scope "download"), which installation/removal.hpp
// carries out. A removal takes the engine slot without waiting ("ENGINE_BUSY" 409), refuses a
// component that a profile, a model or an active job still uses ("COMPONENT_IN_USE" 409),
// stops the component's loaded engine, and then moves the folder aside in one rename before
// anything else changes, so a kill at any point leaves the component listed and whole or
// gone: the moved tree is deleted last, and start-up deletes any left over. Route handlers;
// any number may run at once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "korvel/base/json.hpp"
#include "korvel/server/admin/route_call.hpp"

namespace korvel::server::admin {

base::Result<base::json::JsonValue> installed(const AdminCall& call);
boost::asio::awaitable<base::Result<base::json::JsonValue>> removeComponent(const AdminCall& call);

}  // namespace korvel::server::admin

// GET /api/v1/hardware (a fresh hardware sample with the loaded engine's description and the
// machine's model recommendation), GET /api/v1/generation (the loaded engine's recent
// generation rate and phase) and GET /api/v1/hardware/history (the 24-hour resource history).
// Route handlers, scope "read"; they may run on many threads at once. The sample is taken on
// the blocking pool without any lock held; the engine parts and the telemetry are each locked
// only while copying.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "korvel/base/json.hpp"
#include "korvel/server/admin/route_call.hpp"

namespace korvel::server::admin {

boost::asio::awaitable<base::Result<base::json::JsonValue>> hardware(const AdminCall& call);
base::Result<base::json::JsonValue> generation(const AdminCall& call);
base::Result<base::json::JsonValue> resourceHistory(const AdminCall& call);

// The generation answer for `sample` at `now`: the rate and phase of a sample updated less
// than 2 seconds before, null otherwise.
base::json::JsonValue generation_body(const engine::GenerationSample& sample,
                                      std::chrono::steady_clock::time_point now);

}  // namespace korvel::server::admin

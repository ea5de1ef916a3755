// GET /api/v1/models/{id}/profile (`profile`, scope "read") and PUT
// /api/v1/models/{id}/profile (`saveProfile`, scope "configure"): the profile an installed
// model runs with (the stored one, else its default) and its replacement under the profile's
// revision. A saved profile applies to jobs admitted after the save; queued jobs and a running
// engine keep what they have. Route handlers; they may run on many threads at once.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "korvel/base/json.hpp"
#include "korvel/server/admin/route_call.hpp"
#include "korvel/server/state/app_state.hpp"
#include "korvel/server/targets/profile.hpp"

namespace korvel::server::admin {

base::Result<base::json::JsonValue> profile(const AdminCall& call);
boost::asio::awaitable<base::Result<base::json::JsonValue>> saveProfile(const AdminCall& call,
                                                                        targets::Profile body);

// What a save stores for `model`, from a body that passed the profile rule: the model and
// its current profile must resolve; then the body must carry the current revision
// ("REVISION_CONFLICT" 409), name an engine the model lists and stay within the model's
// context limit ("MODEL_ENGINE_INCOMPATIBLE" 400), name an engine installed for this
// platform ("ENGINE_NOT_INSTALLED" 400) that supports its backend ("BACKEND_UNAVAILABLE"
// 400). The result is the body with the revision raised by one. The caller holds the main
// lock; nothing is changed.
base::Result<targets::Profile> next_profile(const core_state::CoreState& records,
                                            std::string_view model, targets::Profile body);

}  // namespace korvel::server::admin

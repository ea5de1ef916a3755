// GET /api/v1/settings (`settings`) and PUT /api/v1/settings (`saveSettings`): reading the
// server's settings and replacing them whole under their revision. A save holds the network
// configuration lock, then the main lock while it writes `settings.json` and swaps the record;
// a new port or access mode is bound by the server body after the answer. Handlers of the
// route table; they may run on many threads at once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "korvel/base/http/message.hpp"
#include "korvel/server/state/app_state.hpp"

namespace korvel::server::admin {

boost::asio::awaitable<base::http::Response> settings(state::AppState state,
                                                      base::http::Request& request);
boost::asio::awaitable<base::http::Response> saveSettings(state::AppState state,
                                                          base::http::Request& request);

// Whether `model` names no installed offer of kind "model" (false when no model is named).
bool default_model_missing(const std::optional<std::string>& model,
                           const state::StateRecords& records);

}  // namespace korvel::server::admin

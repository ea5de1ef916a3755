// The background task that feeds the resource history: every 5 seconds of the state's clock
// it takes a hardware sample on the blocking pool and folds it into the telemetry, and on the
// first tick of each new wall-clock minute it saves the completed minutes to
// `resource-history.json` on the blocking pool (never two saves at once), setting or clearing
// the telemetry's persistence error by the outcome. Ticks missed while a sample or a save
// took long are skipped, not made up. It ends when the state's shutdown token is cancelled,
// seen while it waits for a tick; a sample or save under way is finished first.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "korvel/server/state/app_state.hpp"

namespace korvel::server::state {

boost::asio::awaitable<void> resource_sampler_task(AppState state);

}  // namespace korvel::server::state

// How the running server changes its settings: `change_record` over the settings and
// `settings.json` (check, copy, write, swap under the main lock). Callable from any
// coroutine, or at start-up through the blocking form; the caller must not hold the main lock.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "korvel/base/error.hpp"
#include "korvel/core/settings.hpp"
#include "korvel/server/state/app_state.hpp"
#include "korvel/server/state/record_change.hpp"

namespace korvel::server::state {

// The settings as stored, the refusal of `change`, or the storage error of the write.
boost::asio::awaitable<base::Result<core::Settings>> change_settings(
    const AppState& state, RecordChange<core::Settings> change);
base::Result<core::Settings> change_settings_now(const AppState& state,
                                                 const RecordChange<core::Settings>& change);

}  // namespace korvel::server::state

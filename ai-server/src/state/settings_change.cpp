/*
 * Applies one change to the stored settings through the shared record-change helpers, as an
 * awaitable or as a direct call. Both forms pass the same record member and writer. The coroutine
 * takes the change by value, because its frame can outlive the caller's argument; the state is
 * only referenced and must outlive the wait.
 */
#include "korvel/server/state/settings_change.hpp"

#include <utility>

#include "korvel/server/state/settings_file.hpp"

namespace korvel::server::state {

boost::asio::awaitable<base::Result<core::Settings>> change_settings(
    const AppState& state, RecordChange<core::Settings> change) {
  co_return co_await change_record(state, &StateRecords::settings, &write_settings,
                                   std::move(change));
}

base::Result<core::Settings> change_settings_now(const AppState& state,
                                                 const RecordChange<core::Settings>& change) {
  return change_record_now(state, &StateRecords::settings, &write_settings, change);
}

}  // namespace korvel::server::state

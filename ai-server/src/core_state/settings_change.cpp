/*
 * Changes the settings through the shared record change functions, either awaited or directly in
 * the calling thread. Both pass the same member and the same writer, so memory and file are
 * handled alike.
 */
#include "korvel/server/core_state/settings_change.hpp"

#include <utility>

#include "korvel/server/core_state/settings_file.hpp"

namespace korvel::server::core_state {

boost::asio::awaitable<base::Result<core::Settings>> change_settings(
    CoreLock& main, RecordChange<core::Settings> change) {
  co_return co_await change_record(main, &CoreState::settings, &write_settings, std::move(change));
}

base::Result<core::Settings> change_settings_now(CoreLock& main,
                                                 const RecordChange<core::Settings>& change) {
  return change_record_now(main, &CoreState::settings, &write_settings, change);
}

base::Result<void> adopt_only_installed_model(CoreLock& main) {
  // Most installations leave the default model as it is: no write of the settings then.
  const RecordChange<core::Settings> adopt = [](core::Settings& settings, const CoreState& core) {
    return adopt_only_model(settings, core.installed);
  };
  KORVEL_TRY(change_record_now(main, &CoreState::settings, &write_settings, adopt, {},
                               Unchanged::skipped));
  return {};
}

}  // namespace korvel::server::core_state

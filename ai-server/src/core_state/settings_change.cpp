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

}  // namespace korvel::server::core_state

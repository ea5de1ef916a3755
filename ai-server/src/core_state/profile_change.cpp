/*
 * Changes the profiles by handing change_record the profiles member of the core state, the
 * function that writes them and the caller's change.
 */
#include "korvel/server/core_state/profile_change.hpp"

#include <utility>

#include "korvel/server/targets/profiles_file.hpp"

namespace korvel::server::core_state {

boost::asio::awaitable<base::Result<targets::Profiles>> change_profiles(
    CoreLock& main, RecordChange<targets::Profiles> change) {
  co_return co_await change_record(main, &CoreState::profiles, &targets::write_profiles,
                                   std::move(change));
}

}  // namespace korvel::server::core_state

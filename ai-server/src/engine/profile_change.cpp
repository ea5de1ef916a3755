/*
 * Changes the profiles record by handing change_record the member to change, the function that
 * writes it and the caller's change, which is moved along.
 */
#include "korvel/server/engine/profile_change.hpp"

#include <utility>

#include "korvel/server/targets/profiles_file.hpp"

namespace korvel::server::engine {

boost::asio::awaitable<base::Result<targets::Profiles>> change_profiles(
    const state::AppState& state, state::RecordChange<targets::Profiles> change) {
  co_return co_await state::change_record(state, &state::StateRecords::profiles,
                                          &targets::write_profiles, std::move(change));
}

}  // namespace korvel::server::engine

// How the running server changes its stored model profiles: `change_record` over the profile
// map and `profiles.json` (check, copy, write, swap; the write outside the main lock, on the
// blocking pool). Callable from any coroutine; the caller must not hold the main lock.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "korvel/base/error.hpp"
#include "korvel/server/core_state/record_change.hpp"
#include "korvel/server/targets/profile.hpp"

namespace korvel::server::core_state {

// The map as stored, the refusal of `change`, or the storage error of the write. `change`
// sees the other records as they were before it, the stored profiles among them.
boost::asio::awaitable<base::Result<targets::Profiles>> change_profiles(
    CoreLock& main, RecordChange<targets::Profiles> change);

}  // namespace korvel::server::core_state

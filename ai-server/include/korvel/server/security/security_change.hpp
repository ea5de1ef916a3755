// How the server changes its security record: `change_record` over the record and
// `security.json` (check, copy, write, swap under the main lock, on the blocking pool).
// Callable from any coroutine; the caller must not hold the main lock.
#pragma once

#include <functional>

#include <boost/asio/awaitable.hpp>

#include "korvel/base/error.hpp"
#include "korvel/server/security/records.hpp"
#include "korvel/server/state/app_state.hpp"

namespace korvel::server::security {

// The record as stored, the refusal of `change`, or the storage error of the write. `after`
// runs under the same hold once the new record is in place.
boost::asio::awaitable<base::Result<Security>> change_security(
    const state::AppState& state, std::function<base::Result<void>(Security& copy)> change,
    std::function<void(const Security& stored)> after = {});

}  // namespace korvel::server::security

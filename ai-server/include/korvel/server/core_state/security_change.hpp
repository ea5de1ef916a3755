// How the server changes its security record: `change_record` over the record and
// `security.json` (check, copy, write, swap; the write outside the main lock, on the blocking
// pool).
// Callable from any coroutine; the caller must not hold the main lock.
#pragma once

#include <functional>

#include <boost/asio/awaitable.hpp>

#include "korvel/base/error.hpp"
#include "korvel/server/core_state/core_state.hpp"
#include "korvel/server/security/records.hpp"

namespace korvel::server::core_state {

// The record as stored, the refusal of `change`, or the storage error of the write. `after`
// runs under the same hold once the new record is in place.
boost::asio::awaitable<base::Result<security::Security>> change_security(
    CoreLock& main, std::function<base::Result<void>(security::Security& copy)> change,
    std::function<void(const security::Security& stored)> after = {});

}  // namespace korvel::server::core_state

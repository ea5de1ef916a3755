// GET /api/v1/operations (every operation of the registry, in id order) and DELETE
// /api/v1/operations/{id} (asks for an operation's cancellation). Route handlers; they may run
// on many threads at once. The registry is read and changed under the main lock, never held
// across a wait; the updater is called with no lock held.
//
// Cancellation only sets the operation's `cancelled` flag and saves the registry: the task
// running the operation meets the flag at its next progress report. An update is run by the
// updater service instead, so its cancellation is asked of the updater.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "korvel/base/json.hpp"
#include "korvel/base/uuid.hpp"
#include "korvel/server/admin/route_call.hpp"

namespace korvel::server::admin {

base::Result<base::json::JsonValue> operations(const AdminCall& call);
boost::asio::awaitable<base::Result<base::json::JsonValue>> cancelOperation(const AdminCall& call);

// A UUID in one of its usual spellings (base/uuid.hpp).
using base::is_uuid_text;

}  // namespace korvel::server::admin

// The work behind the storage routes: the plan of a candidate root, and the two background
// tasks that change the storage root (moving the installed components or not) and recover an
// interrupted move. Each task takes the installation lock, then the administration gate
// exclusively (so every mutating request in flight has been answered), then, for a change,
// the engine slot; it releases them in reverse, then releases the storage hold (which wakes
// the job runner) and gives its outcome to the launcher, which finishes the operation. The
// file work runs on the blocking pool.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "korvel/base/error.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/core_state/holds.hpp"
#include "korvel/server/core_state/operation_sink.hpp"
#include "korvel/server/state/app_state.hpp"

namespace korvel::server::admin {

// "INVALID_COMPONENT_LOCATION" 400 for a root text of more than 4096 bytes or holding NUL,
// LF or CR.
base::Result<void> check_root_text(std::string_view root);

// The plan for `root`: "COMPONENT_STORAGE_BUSY" 503 while storage, an update or maintenance
// holds the server or four previews already run; the target's and the measurement's errors.
// Leaves nothing on the disk that it made to check the root. Blocks: call it on the
// blocking pool.
base::Result<base::json::JsonValue> preview_component_storage(const state::AppState& state,
                                                              std::string_view root);

struct StorageChangeRequest {
  std::string root;
  std::uint64_t revision = 0;
  std::string plan_token;
  bool move_existing = false;
};

// The tasks: `hold` is the storage hold their route took, released (on the blocking pool)
// before they return.
boost::asio::awaitable<base::Result<base::json::JsonValue>> storage_change_task(
    state::AppState state, StorageChangeRequest request, core_state::Hold& hold,
    core_state::OperationSink& operation);
boost::asio::awaitable<base::Result<base::json::JsonValue>> storage_recovery_task(
    state::AppState state, core_state::Hold& hold);

}  // namespace korvel::server::admin

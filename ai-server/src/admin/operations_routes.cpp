/*
 * Lists the running records of operations and cancels one by id. Cancelling has two scope checks:
 * a broad one before the id is looked up, and an exact one once the kind is known. Updates are
 * then cancelled through the update code, and other kinds by setting a flag that is saved from the
 * blocking pool.
 */
#include "korvel/server/admin/operations_routes.hpp"

#include "korvel/base/blocking.hpp"
#include "korvel/server/core_state/operations.hpp"
#include "korvel/server/updates/update_routes.hpp"

namespace korvel::server::admin {
namespace {

using base::json::JsonValue;

// The scope that cancelling an operation of `kind` needs.
std::string_view cancel_scope(const base::json::OpenEnum<core_state::OperationKind>& kind) {
  if (kind == core_state::OperationKind::install) return "download";
  if (kind == core_state::OperationKind::storage || kind == core_state::OperationKind::calibration)
    return "configure";
  // Kinds not named above fall through to here, so one added later needs the admin scope until it
  // gets a line of its own.
  return "admin";
}

// The flag set and the registry saved by its owner; blocks on the disk, never under the main
// lock.
base::Result<JsonValue> flag_cancelled(const state::AppState& state, const std::string& id) {
  KORVEL_TRY(core_state::cancel_operation(state->records, id));
  JsonValue answer = JsonValue::object();
  answer["accepted"] = true;
  return answer;
}

}  // namespace

base::Result<JsonValue> operations(const AdminCall& call) {
  // The scope is checked before the operations are read, so a refused caller costs no list.
  KORVEL_TRY(http::authorize_scope(call.caller, *call.parts->records.snapshot(), "read"));
  JsonValue list = JsonValue::array();
  {
    auto records = call.parts->records.lock();
    for (const auto& [id, operation] : records->operations)
      list.push_back(base::json::to_json_value(operation));
  }
  JsonValue answer = JsonValue::object();
  answer["data"] = std::move(list);
  return answer;
}

boost::asio::awaitable<base::Result<JsonValue>> cancelOperation(const AdminCall& call) {
  const state::AppState& state = call.parts;
  const std::string& id = call.param("id");
  // A caller who could cancel no kind at all learns nothing of which ids exist.
  if (auto any = http::authorize_scope(call.caller, *state->records.snapshot(), "download");
      !any && !http::authorize_scope(call.caller, *state->records.snapshot(), "configure"))
    co_return std::unexpected(std::move(any).error());

  // Only the kind is copied out, so the lock is gone before the scope check and the awaits below.
  std::optional<base::json::OpenEnum<core_state::OperationKind>> kind;
  {
    auto records = state->records.lock();
    if (const auto found = records->operations.find(id); found != records->operations.end())
      kind = found->second.kind;
  }
  if (!kind) co_return base::fail("UNKNOWN_OPERATION", 400);
  // A caller with just the download scope passes the first check and may cancel an install, but is
  // refused here for a calibration, which needs configure.
  KORVEL_CO_TRY(
      http::authorize_scope(call.caller, *state->records.snapshot(), cancel_scope(*kind)));
  if (*kind == core_state::OperationKind::update) {
    auto parts = state.update_parts();
    // A copy to move into the update code, since the id above is only a reference into the call.
    std::string operation = id;
    co_return co_await updates::cancel_update(std::move(parts), std::move(operation));
  }
  // The lambda captures by reference, which relies on this coroutine waiting here, its frame
  // alive, until the blocking work is done.
  co_return co_await base::run_blocking(base::blocking_pool(),
                                        [&] { return flag_cancelled(state, id); });
}

}  // namespace korvel::server::admin

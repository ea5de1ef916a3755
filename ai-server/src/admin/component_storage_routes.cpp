/*
 * Shows where installed components are stored, previews a move to another root, and starts the
 * change or the recovery of an interrupted one. A change must follow a preview: the client sends
 * back the plan token and revision it was given, and the plan is computed again and compared.
 * Change and recovery then take a storage hold, which is refused while conflicting work is under
 * way, and run as a storage operation that shares the hold. File system work and waits for locks
 * in these two go to the blocking pool.
 */
#include "korvel/server/admin/component_storage_routes.hpp"

#include <algorithm>
#include <mutex>

#include "korvel/base/blocking.hpp"
#include "korvel/platform/file_metadata.hpp"
#include "korvel/server/admin/storage_change.hpp"
#include "korvel/server/component_storage/display_path.hpp"
#include "korvel/server/component_storage/locations.hpp"
#include "korvel/server/component_storage/records_file.hpp"
#include "korvel/server/core_state/holds.hpp"
#include "korvel/server/core_state/operations.hpp"
#include "korvel/server/http/api_error.hpp"
#include "korvel/server/operations/launcher.hpp"
#include "korvel/server/storage/record_files.hpp"

namespace korvel::server::admin {
namespace {

using base::json::JsonValue;

// The checks that let a change or a recovery start and the hold it takes, in one hold of the
// main lock, under the record change order that the catalog refresh keeps while it writes
// installed manifests. Blocks.
base::Result<core_state::Hold> take_storage_hold(const state::AppState& state, bool change,
                                                 std::optional<bool> move_existing) {
  std::lock_guard order(state->records.change_order());
  auto held = state->jobs.lock_for_change();
  auto& records = held.records();
  // With components installed the client has to say whether they move, and an explicit false is an
  // answer too. With nothing installed there is nothing to decide, so a missing choice passes.
  if (change && !records.installed.empty() && !move_existing)
    return base::fail("COMPONENT_STORAGE_CHOICE_REQUIRED", 400);
  if (records.storage_busy || records.maintenance || state->updates.pending.load())
    return base::fail("COMPONENT_STORAGE_BUSY", 503);
  // An active job blocks a recovery as well as a change.
  if (std::ranges::any_of(
          held.jobs(), [](const jobs::Job& job) { return jobs::is_active(job.metadata.status); }))
    return base::fail("COMPONENT_STORAGE_BUSY", 503);
  // Unfinished operations stop only a change; a recovery may start beside them.
  if (change && std::ranges::any_of(records.operations, [](const auto& entry) {
        return !core_state::is_finished(entry.second);
      }))
    return base::fail("COMPONENT_STORAGE_BUSY", 503);
  // Taken before the locks above are let go, so nothing guarded by them can change between the
  // checks and the hold.
  return core_state::hold_storage(state->records, records, &state->jobs.runner_signal());
}

// The hold, shared with the task, for the route to let go of should the operation not start.
using SharedHold = std::shared_ptr<core_state::Hold>;

boost::asio::awaitable<base::Result<SharedHold>> hold_storage(const state::AppState& state,
                                                              bool change,
                                                              std::optional<bool> move_existing) {
  // Capturing by reference is sound because this coroutine stays suspended, with its arguments
  // alive, until the pool has run the function.
  KORVEL_CO_TRY_AWAIT(core_state::Hold hold,
                      co_await base::run_blocking(base::blocking_pool(), [&] {
                        return take_storage_hold(state, change, move_existing);
                      }));
  // Shared ownership lets the task keep the hold for as long as it needs while the launching route
  // can still release it if the start fails.
  co_return std::make_shared<core_state::Hold>(std::move(hold));
}

// The storage operation with its task; the hold is released when the operation cannot start.
boost::asio::awaitable<base::Result<base::http::Response>> launch_storage_operation(
    const state::AppState& state, std::string target, std::uint64_t total, SharedHold hold,
    operations::OperationTask task) {
  operations::OperationStart start{core_state::OperationKind::storage, std::move(target), total};
  auto answer =
      co_await operations::launch_accepted(state->records, std::move(start), std::move(task));
  if (!answer) co_await base::run_blocking(base::blocking_pool(), [&] { hold->release(); });
  co_return answer;
}

}  // namespace

base::Result<JsonValue> componentStorage(const AdminCall& call) {
  const state::AppState& state = call.parts;
  // Read before the records are locked; each folder below is worked out from this one layout, so
  // the answer shows a single revision and root.
  const component_storage::Layout layout = KORVEL_TRY(state->storage->layout());
  JsonValue locations = JsonValue::array();
  bool migrating = false;
  {
    const auto records = state->records.read();
    for (const catalog::Offer& offer : records->installed) {
      JsonValue location = JsonValue::object();
      location["id"] = offer.id;
      location["name"] = offer.name;
      // Any kind other than model is reported as an engine.
      location["kind"] = offer.kind == catalog::OfferKind::model ? "model" : "engine";
      location["directory"] =
          component_storage::display_path(component_storage::component_folder_path(layout, offer));
      locations.push_back(std::move(location));
    }
    // Copied under the same lock as the locations, so both describe the same moment. The file
    // system calls that follow run without the lock.
    migrating = records->storage_busy;
  }
  const std::filesystem::path data =
      KORVEL_TRY_MAP(platform::canonical_path(state.data_directory()), storage::storage_error);
  JsonValue answer = JsonValue::object();
  answer["revision"] = layout.revision;
  answer["root"] = component_storage::display_path(layout.root);
  // The default root is the data directory itself, so both members carry the same path.
  answer["default_root"] = component_storage::display_path(data);
  answer["data_root"] = component_storage::display_path(data);
  answer["locations"] = std::move(locations);
  answer["migrating"] = migrating;
  // Judged by the journal file on disk, not by the records, so it also shows a journal left by an
  // earlier run of the server.
  answer["recovery_pending"] =
      platform::file_metadata(state.data_directory() / component_storage::migration_journal_file,
                              /*follow=*/true)
          .has_value();
  return answer;
}

boost::asio::awaitable<base::Result<JsonValue>> previewComponentStorage(
    const AdminCall& call, component_storage::Preview body) {
  const state::AppState& state = call.parts;
  co_return co_await base::run_blocking(
      base::blocking_pool(), [&] { return preview_component_storage(state, body.root); });
}

boost::asio::awaitable<base::Result<base::http::Response>> changeComponentStorage(
    const AdminCall& call, component_storage::Change body) {
  const state::AppState& state = call.parts;
  // Refuses a bad root text before any work is sent to the blocking pool.
  KORVEL_CO_CHECK(check_root_text(body.root));
  KORVEL_CO_TRY_AWAIT(const JsonValue plan, co_await base::run_blocking(base::blocking_pool(), [&] {
                        return preview_component_storage(state, body.root);
                      }));
  const JsonValue* token = base::json::find_member(plan, "plan_token");
  const JsonValue* revision = base::json::find_member(plan, "revision");
  // A plan without a text token or without a revision counts as changed. For example, a client
  // that previewed at revision 4 and sends 4 gets 409 once the new plan says 5, and has to preview
  // again.
  if (token == nullptr || !token->is_string() || token->get<std::string>() != body.plan_token ||
      revision == nullptr || base::json::non_negative_integer(*revision) != body.revision)
    co_return base::fail("COMPONENT_STORAGE_CHANGED", 409);
  // The hold comes after the comparison, so a stale request is refused without ever blocking jobs
  // or other changes.
  KORVEL_CO_TRY_AWAIT(SharedHold hold,
                      co_await hold_storage(state, /*change=*/true, body.move_existing));
  // A missing choice gets this far only when nothing was installed at the time of the hold, so
  // false loses nothing.
  const bool move_existing = body.move_existing.value_or(false);
  std::uint64_t total = 0;
  // The total stays 0 when the components are not moved or the plan states no usable byte count.
  if (move_existing)
    if (const JsonValue* bytes = base::json::find_member(plan, "bytes"))
      total = base::json::non_negative_integer(*bytes).value_or(0);
  // The request and the task hold copies, since the operation can outlast this coroutine and
  // `body`. Revision and token travel along, so the task knows which plan was agreed.
  StorageChangeRequest request{body.root, body.revision, body.plan_token, move_existing};
  operations::OperationTask task = [state, request, hold](core_state::OperationSink& operation) {
    return storage_change_task(state, request, *hold, operation);
  };
  std::string target = "components";
  co_return co_await launch_storage_operation(state, std::move(target), total, hold,
                                              std::move(task));
}

boost::asio::awaitable<base::Result<base::http::Response>> recoverComponentStorage(
    const AdminCall& call) {
  const state::AppState& state = call.parts;
  // Recovery has no plan or choice to check: it passes no move choice, and the hold asks for one
  // only when `change` is true.
  KORVEL_CO_TRY_AWAIT(SharedHold hold,
                      co_await hold_storage(state, /*change=*/false, std::nullopt));
  operations::OperationTask task = [state, hold](core_state::OperationSink&) {
    return storage_recovery_task(state, *hold);
  };
  std::string target = "recovery";
  // The total is 0 because no plan gives the size of the work, and the task makes no use of the
  // operation's sink.
  co_return co_await launch_storage_operation(state, std::move(target), 0, hold, std::move(task));
}

}  // namespace korvel::server::admin

#include "korvel/server/admin/storage_change.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <vector>

#include "korvel/base/async/permit.hpp"
#include "korvel/base/blocking.hpp"
#include "korvel/server/component_storage/migration.hpp"
#include "korvel/server/component_storage/migration_recovery.hpp"
#include "korvel/server/engine/processes.hpp"
#include "korvel/server/storage/test_delay.hpp"

namespace korvel::server::admin {
namespace {

namespace fs = std::filesystem;
using base::json::JsonValue;

constexpr std::size_t root_text_limit = 4096;
constexpr std::size_t preview_limit = 4;

struct ResolvedPlan {
  fs::path target;
  JsonValue plan;
};

// A preview takes away again the folders it made to look at a root, so a preview or a change
// looking at the same root meanwhile could find them gone: one at a time makes and looks.
std::mutex& root_preparation() {
  static std::mutex preparing;
  return preparing;
}

base::Result<ResolvedPlan> resolve_and_plan(const state::AppState& state, std::string_view root,
                                            std::span<const catalog::Offer> installed) {
  std::lock_guard preparing(root_preparation());
  fs::path target = KORVEL_TRY(component_storage::resolve_storage_root(*state->storage, root));
  JsonValue plan =
      KORVEL_TRY(component_storage::plan_component_storage(*state->storage, target, installed));
  return ResolvedPlan{std::move(target), std::move(plan)};
}

std::vector<catalog::Offer> installed_copy(const state::AppState& state) {
  return state->records.read()->installed;
}

// The hold is released (the runner woken) whatever the outcome, before the operation ends.
boost::asio::awaitable<void> release_hold(core_state::Hold& hold) {
  co_await base::run_blocking(base::blocking_pool(), [&] { hold.release(); });
}

boost::asio::awaitable<base::Result<JsonValue>> change_under_locks(
    const state::AppState& state, const StorageChangeRequest& request,
    core_state::OperationSink& operation) {
  auto installing = co_await state->storage->component_lock().lock();
  auto gate = co_await state->updates.drain_gate.lock();
  auto slot = co_await state->engines.slot.lock();
  if (state->updates.pending.load()) co_return base::fail("COMPONENT_STORAGE_BUSY", 503);
  const std::vector<catalog::Offer> installed = installed_copy(state);
  KORVEL_CO_TRY_AWAIT(const auto planned, co_await base::run_blocking(base::blocking_pool(), [&] {
                        return resolve_and_plan(state, request.root, installed);
                      }));
  const JsonValue* token = base::json::find_member(planned.plan, "plan_token");
  if (token == nullptr || !token->is_string() || token->get<std::string>() != request.plan_token)
    co_return base::fail("COMPONENT_STORAGE_CHANGED", 409);
  if (request.move_existing) KORVEL_CO_CHECK(co_await engine::stop_engine(*slot, state->engines));

  std::string shown_phase;
  const component_storage::MigrationControl control{
      .progress =
          [&](std::string_view phase, std::uint64_t bytes) {
            auto updated = operation.progress(phase, bytes);
            if (phase != shown_phase) {
              shown_phase = phase;
              // Test builds hold each new phase a while, so that a test can watch it.
              storage::test_delay("KORVEL_TEST_STORAGE_PHASE_DELAY_MS");
            }
            return updated;
          },
      .stopping = [&] { return state->shutdown.is_cancelled(); },
  };
  KORVEL_CO_TRY_AWAIT(const auto result, co_await base::run_blocking(base::blocking_pool(), [&] {
                        return component_storage::start_component_migration(
                            *state->storage, planned.target, request.revision,
                            request.move_existing, installed, control);
                      }));
  co_return component_storage::storage_result_to_value(result);
}

boost::asio::awaitable<base::Result<JsonValue>> recover_under_locks(const state::AppState& state) {
  auto installing = co_await state->storage->component_lock().lock();
  auto gate = co_await state->updates.drain_gate.lock();
  KORVEL_CO_TRY_AWAIT(const auto recovered, co_await base::run_blocking(base::blocking_pool(), [&] {
                        return component_storage::recover_component_migration(*state->storage);
                      }));
  co_return component_storage::recovery_to_value(recovered);
}

}  // namespace

base::Result<void> check_root_text(std::string_view root) {
  if (root.size() > root_text_limit ||
      root.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos)
    return base::fail("INVALID_COMPONENT_LOCATION", 400);
  return {};
}

base::Result<JsonValue> preview_component_storage(const state::AppState& state,
                                                  std::string_view root) {
  KORVEL_TRY(check_root_text(root));
  {
    const auto records = state->records.read();
    if (records->storage_busy || records->maintenance || state->updates.pending.load())
      return base::fail("COMPONENT_STORAGE_BUSY", 503);
  }
  // Each preview makes and probes folders: a bounded number at once, as for the folder routes.
  static base::Permit permits(preview_limit);
  const std::optional<base::Permit::Guard> permit = permits.try_acquire();
  if (!permit) return base::fail("COMPONENT_STORAGE_BUSY", 503);
  // Test builds hold the preview here, so a test can fill every permit.
  storage::test_delay("KORVEL_TEST_STORAGE_PREVIEW_DELAY_MS");
  std::lock_guard preparing(root_preparation());
  component_storage::CreatedFolders created;
  const fs::path target =
      KORVEL_TRY(component_storage::resolve_storage_root(*state->storage, root, &created));
  const std::vector<catalog::Offer> installed = installed_copy(state);
  auto plan = component_storage::plan_component_storage(*state->storage, target, installed);
  // A preview changes nothing on the disk: what it made to look at the root goes again, and
  // the change that may follow prepares the root itself.
  created.remove();
  return plan;
}

boost::asio::awaitable<base::Result<JsonValue>> storage_change_task(
    state::AppState state, StorageChangeRequest request, core_state::Hold& hold,
    core_state::OperationSink& operation) {
  base::Result<JsonValue> outcome = co_await change_under_locks(state, request, operation);
  co_await release_hold(hold);
  co_return outcome;
}

boost::asio::awaitable<base::Result<JsonValue>> storage_recovery_task(state::AppState state,
                                                                      core_state::Hold& hold) {
  base::Result<JsonValue> outcome = co_await recover_under_locks(state);
  co_await release_hold(hold);
  co_return outcome;
}

}  // namespace korvel::server::admin

/*
 * Starts a calibration of GPU layers for one model as a background operation. The request resolves
 * its target, takes the engine slot, and then puts a maintenance hold on the records, in that
 * order. Slot and hold pass into the operation, so they outlive the request that took them.
 */
#include "korvel/server/admin/model_calibration.hpp"

#include <algorithm>
#include <utility>

#include "korvel/server/core_state/holds.hpp"
#include "korvel/server/engine/calibration.hpp"
#include "korvel/server/jobs/queue.hpp"
#include "korvel/server/operations/launcher.hpp"

namespace korvel::server::admin {
namespace {

// An empty table gives false, as does one whose jobs all have other statuses.
bool any_in(const jobs::JobTable& table, std::initializer_list<jobs::JobStatus> statuses) {
  return std::ranges::any_of(table, [&](const jobs::Job& job) {
    return std::ranges::find(statuses, job.metadata.status) != statuses.end();
  });
}

}  // namespace

boost::asio::awaitable<base::Result<base::http::Response>> calibrateGpuLayers(
    const AdminCall& call, engine::Request request) {
  const state::AppState& state = call.parts;
  const std::string& model = call.param("id");
  targets::ExecutionTarget target;
  {
    const auto held = state->jobs.lock();
    // Resolved first, so a bad model or request is reported ahead of a busy engine. The target is
    // kept by value for use after the lock is gone.
    target = KORVEL_CO_TRY(engine::calibration_target(held.records(), model, std::move(request)));
    if (held.records().maintenance ||
        any_in(held.jobs(), {jobs::JobStatus::loading, jobs::JobStatus::running}))
      co_return base::fail("ENGINE_BUSY", 409);
  }

  // Tried, not awaited: a slot in use gives 409 at once instead of leaving the request waiting.
  auto slot = state->engines.slot.try_lock();
  if (!slot) co_return base::fail("ENGINE_BUSY", 409);
  core_state::Hold hold;
  {
    const auto held = state->jobs.lock_for_change();
    // Checked again because the lock was let go after the first look and jobs may have arrived
    // since. This time a queued job is enough to refuse. The hold is set under the same lock, so
    // the table cannot change between this check and the hold.
    if (held.records().maintenance ||
        any_in(held.jobs(),
               {jobs::JobStatus::queued, jobs::JobStatus::loading, jobs::JobStatus::running}))
      co_return base::fail("ENGINE_BUSY", 409);
    hold =
        core_state::hold_maintenance(state->records, held.records(), &state->jobs.runner_signal());
  }
  // From here the run lifts the hold and releases the slot; both go at once should the
  // operation not start.
  operations::OperationTask task =
      [engines = state.engines(), target = std::move(target), slot = std::move(*slot),
       hold = std::move(hold)](core_state::OperationSink& operation) mutable {
        // The captures are moved out here, so the task can be run only once.
        return engine::run_calibration(std::move(engines), std::move(target), std::move(slot),
                                       std::move(hold), operation);
      };
  // Named, not made in the co_await operand (korvel/base/error.hpp).
  operations::OperationStart start{core_state::OperationKind::calibration, model, 0};
  co_return co_await operations::launch_accepted(state->records, std::move(start), std::move(task));
}

}  // namespace korvel::server::admin

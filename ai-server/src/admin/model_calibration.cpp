#include "korvel/server/admin/model_calibration.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "korvel/base/blocking.hpp"
#include "korvel/server/core_state/operations.hpp"
#include "korvel/server/engine/calibration.hpp"
#include "korvel/server/jobs/queue.hpp"

namespace korvel::server::admin {
namespace {

using base::json::JsonValue;

bool any_in(const jobs::JobTable& table, std::initializer_list<jobs::JobStatus> statuses) {
  return std::ranges::any_of(table, [&](const jobs::Job& job) {
    return std::ranges::find(statuses, job.metadata.status) != statuses.end();
  });
}

// Lifts the queue's hold and wakes the job runner, unless handed over.
class QueueHold {
 public:
  explicit QueueHold(state::AppState state) : state_(std::move(state)) {}
  QueueHold(const QueueHold&) = delete;
  QueueHold& operator=(const QueueHold&) = delete;
  ~QueueHold() {
    if (armed_) lift(state_);
  }
  void hand_over() { armed_ = false; }

  static void lift(const state::AppState& state) {
    state->jobs.lock_for_change().records().maintenance = false;
    state->jobs.runner_signal().notify();
  }

 private:
  state::AppState state_;
  bool armed_ = true;
};

}  // namespace

boost::asio::awaitable<base::Result<base::http::Response>> calibrateGpuLayers(
    const AdminCall& call, engine::Request request) {
  const state::AppState& state = call.parts;
  const std::string& model = call.param("id");
  targets::ExecutionTarget target;
  {
    const auto held = state->jobs.lock();
    target = KORVEL_CO_TRY(engine::calibration_target(held.records(), model, std::move(request)));
    if (held.records().maintenance ||
        any_in(held.jobs(), {jobs::JobStatus::loading, jobs::JobStatus::running}))
      co_return base::fail("ENGINE_BUSY", 409);
  }

  auto slot = state->engines.slot.try_lock();
  if (!slot) co_return base::fail("ENGINE_BUSY", 409);
  {
    const auto held = state->jobs.lock_for_change();
    if (held.records().maintenance ||
        any_in(held.jobs(),
               {jobs::JobStatus::queued, jobs::JobStatus::loading, jobs::JobStatus::running}))
      co_return base::fail("ENGINE_BUSY", 409);
    held.records().maintenance = true;
  }
  QueueHold hold(state);
  KORVEL_CO_TRY_AWAIT(std::string operation,
                      co_await base::run_blocking(base::blocking_pool(), [&] {
                        return core_state::start_operation(
                            state->records, core_state::OperationKind::calibration, model, 0);
                      }));
  // From here the run lifts the hold and releases the slot.
  hold.hand_over();
  JsonValue answer = JsonValue::object();
  answer["id"] = operation;
  // Apart from the call below, not in its co_await operand (korvel/base/error.hpp).
  const auto executor = co_await boost::asio::this_coro::executor;
  std::function<void()> release = [state] { QueueHold::lift(state); };
  boost::asio::co_spawn(
      executor,
      engine::run_calibration(state.engines(), state->records, std::move(target),
                              std::move(operation), std::move(*slot), std::move(release)),
      [](std::exception_ptr) {});
  co_return http::json_response(boost::beast::http::status::accepted, answer);
}

}  // namespace korvel::server::admin

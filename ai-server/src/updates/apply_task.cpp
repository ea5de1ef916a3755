/*
 * Carries a pending update forward by polling the updater and acting on the phase it reports.
 * update_apply_task loops until shutdown and starts a pass, follow_pending_update, whenever there
 * is a pending record. On "ready" the pass enters maintenance, waits for jobs to drain, stops the
 * engine and tells the updater to apply. Results have two layers: an outer error ends only the
 * pass, which is tried again while the record remains, whereas an inner Outcome, good or bad, ends
 * the update.
 */
#include "korvel/server/updates/apply_task.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "korvel/base/blocking.hpp"
#include "korvel/platform/crash_point.hpp"
#include "korvel/server/core_state/holds.hpp"
#include "korvel/server/core_state/operation.hpp"
#include "korvel/server/engine/processes.hpp"
#include "korvel/server/jobs/outcomes.hpp"
#include "korvel/server/operations/launcher.hpp"
#include "korvel/server/updates/pending_file.hpp"
#include "korvel/server/updates/updater_client.hpp"
#include "update_operation.hpp"
#include "updater_call.hpp"

namespace korvel::server::updates {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using base::json::JsonValue;
using core_state::OperationKind;
using operations::Outcome;
// The end of an update a step reached: none while it goes on.
using UpdateEnd = std::optional<Outcome>;

constexpr auto poll_interval = std::chrono::seconds(1);
constexpr auto retry_interval = std::chrono::seconds(2);
constexpr auto pass_interval = std::chrono::seconds(2);

// False when the server stops first.
asio::awaitable<bool> pause(UpdateParts& parts, std::chrono::steady_clock::duration duration) {
  // The operator cancels the wait that loses. Index 0 is the stop token and index 1 the sleep, so
  // only a completed sleep gives true.
  const auto token = parts.shutdown.token();
  auto stop = token.wait();
  auto sleep = parts.clock.sleep_for(duration);
  const auto first = co_await (std::move(stop) || std::move(sleep));
  co_return first.index() == 1;
}

// The functions passed in here capture by reference, which holds because each call is awaited at
// once and the caller's frame stays alive.
template <class F>
asio::awaitable<std::invoke_result_t<F>> blocking(F function) {
  co_return co_await base::run_blocking(base::blocking_pool(), std::move(function));
}

asio::awaitable<base::Result<std::optional<Pending>>> read_record(UpdateParts& parts) {
  co_return co_await blocking([&] { return read_pending_update(parts.data_directory); });
}

// The outcome that ends the update for a final phase; none for a phase that goes on.
UpdateEnd final_outcome(const updater::Transaction& transaction) {
  // A failure returned here is an outcome and ends the update, unlike the same base::fail in
  // follow, which is an error of the pass.
  if (transaction.phase == "completed") return update_result_value(transaction);
  if (transaction.phase == "recovered") return base::fail("UPDATE_ROLLED_BACK", 503);
  if (transaction.phase == "cancelled") return base::fail("OPERATION_CANCELLED", 409);
  if (transaction.phase == "failed")
    return std::unexpected(update_error(transaction.error.value_or("UPDATE_FAILED")));
  return std::nullopt;
}

// The server cancels the transaction itself: the update's end with `code`.
asio::awaitable<base::Result<Outcome>> cancel_for(core_state::OperationSink& operation,
                                                  const Pending& pending, std::string code) {
  const updater::Command cancel = updater::Cancel{pending.transaction};
  // If this call fails, the error ends the pass and not the update, so a later pass can try to
  // cancel again.
  KORVEL_CO_TRY_AWAIT_MAP(const auto reply, co_await updater_call(cancel), update_error);
  co_return co_await blocking(
      [&] { return cancelled_update_outcome(operation, pending, reply, std::move(code)); });
}

// Update operations are left out because the update being followed has an unfinished one itself.
bool busy(const core_state::CoreState& records) {
  if (records.maintenance) return true;
  for (const auto& [id, operation] : records.operations) {
    if (operation.kind != OperationKind::update && !core_state::is_finished(operation)) return true;
  }
  return false;
}

// The first "ready": into maintenance unless the server is busy (the update then ends).
asio::awaitable<base::Result<UpdateEnd>> enter_maintenance(UpdateParts& parts, Pending& pending,
                                                           core_state::OperationSink& operation) {
  // Held until the function returns, so the busy check, the written record and the maintenance
  // hold are one step for anyone else who takes the gate.
  auto gate = co_await parts.drain_gate.lock();
  const bool is_busy = busy(*parts.records.read());
  if (is_busy) {
    KORVEL_CO_TRY_AWAIT(Outcome ended,
                        co_await cancel_for(operation, pending, "UPDATE_SERVER_BUSY"));
    co_return UpdateEnd(std::move(ended));
  }
  // A copy is changed first: `pending` follows only after the record is written and the hold
  // taken, so a failed write does not leave it marked as in maintenance.
  Pending draining = pending;
  draining.maintenance = true;
  draining.drain_started = base::unix_now(parts.clock);
  KORVEL_CO_CHECK(
      co_await blocking([&] { return write_pending_update(parts.data_directory, draining); }));
  platform::crash_point("update_maintenance_written");
  parts.maintenance_hold = core_state::hold_maintenance(parts.records);
  pending = draining;
  co_return UpdateEnd();
}

bool jobs_hold_drain(UpdateParts& parts) {
  const auto held = parts.jobs.lock();
  for (const jobs::Job& job : held.jobs()) {
    if (jobs::holds_engine(job.metadata.status)) return true;
  }
  return false;
}

// The drain-and-apply steps of a "ready" poll: the update's end when it ends here, none while
// the pass goes on polling.
asio::awaitable<base::Result<UpdateEnd>> drain_and_apply(UpdateParts& parts, Pending& pending,
                                                         core_state::OperationSink& operation) {
  // The flag and the drain start are in the record, so later polls and passes skip this step and
  // the time limit keeps running from the first "ready".
  if (!pending.maintenance) {
    KORVEL_CO_TRY_AWAIT(UpdateEnd ended, co_await enter_maintenance(parts, pending, operation));
    if (ended) co_return ended;
  }
  operation.show_phase("draining");
  if (jobs_hold_drain(parts)) {
    const std::uint64_t now = base::unix_now(parts.clock);
    // A clock that was set back counts as no time passed instead of wrapping to a huge number.
    // With a start of 1000 and a limit of 300, a poll at 1299 still waits and one at 1300 cancels.
    const std::uint64_t elapsed = now > pending.drain_started ? now - pending.drain_started : 0;
    const std::uint64_t limit = parts.records.snapshot()->settings.update_drain_timeout_seconds;
    if (elapsed < limit) co_return UpdateEnd();
    KORVEL_CO_TRY_AWAIT(Outcome ended,
                        co_await cancel_for(operation, pending, "UPDATE_DRAIN_TIMEOUT"));
    co_return UpdateEnd(std::move(ended));
  }
  // No job holds the engine at this point. Queued jobs are failed first, then the engine is
  // stopped, and only then is the updater told to apply. An error in any step ends the pass, and
  // these steps run again if a later poll still says "ready".
  KORVEL_CO_CHECK(co_await jobs::fail_queued_jobs_for_update(parts.jobs));
  {
    // The inner scope frees the engine slot before the updater is called.
    auto slot = co_await parts.engines.slot.lock();
    KORVEL_CO_CHECK(co_await engine::stop_engine(*slot, parts.engines));
  }
  const updater::Command apply = updater::Apply{pending.transaction};
  KORVEL_CO_CHECK_MAP(co_await updater_call(apply), update_error);
  platform::crash_point("update_applied");
  co_return UpdateEnd();
}

// The body of a pass once the locks are held and the record read: the update's end once the
// updater reports one, none when the pass stops before (the server stops, or a restart or a
// reboot must come first).
asio::awaitable<base::Result<UpdateEnd>> follow(UpdateParts& parts, Pending& pending,
                                                core_state::OperationSink& operation) {
  const updater::Command status = updater::Status{};
  for (;;) {
    auto answer = co_await updater_call(status);
    // A failed status call does not end the pass; it is repeated every two seconds until it
    // succeeds or the server stops.
    while (!answer) {
      if (!co_await pause(parts, retry_interval)) co_return UpdateEnd();
      answer = co_await updater_call(status);
    }
    // An empty answer means the updater has no transaction. That, or a different id, is an error
    // of the pass, so the record stays in place.
    if (!*answer || (*answer)->id != pending.transaction)
      co_return base::fail("UPDATE_TRANSACTION_UNKNOWN", 503);
    const updater::Transaction transaction = std::move(**answer);
    // Progress is recorded before the phase is judged, so a final phase is recorded too.
    KORVEL_CO_CHECK(
        co_await blocking([&] { return record_update_progress(operation, transaction); }));
    if (auto outcome = final_outcome(transaction)) co_return outcome;
    // The pass stops here with neither an end nor an error, and the update's operation stays open.
    if (transaction.phase == "recovery_required" || transaction.phase == "reboot_required")
      co_return UpdateEnd();
    if (transaction.phase == "ready") {
      KORVEL_CO_TRY_AWAIT(UpdateEnd ended, co_await drain_and_apply(parts, pending, operation));
      if (ended) co_return ended;
    }
    if (!co_await pause(parts, poll_interval)) co_return UpdateEnd();
  }
}

// One pass as the launcher continues the update's operation with it; an error of the pass
// ends the pass, not the update, and is kept in `failure`.
asio::awaitable<UpdateEnd> pass_task(UpdateParts& parts, Pending& pending,
                                     base::Result<void>& failure,
                                     core_state::OperationSink& operation) {
  // The launcher receives only an UpdateEnd, so an error travels back to follow_pending_update
  // through `failure`.
  auto followed = co_await follow(parts, pending, operation);
  if (!followed) {
    failure = std::unexpected(std::move(followed).error());
    co_return UpdateEnd();
  }
  co_return std::move(*followed);
}

// Start-up without a record: a transaction staged for a record that was never written (or
// was lost) is cancelled, and unfinished update operations fail.
asio::awaitable<void> clean_up_interrupted_preparation(UpdateParts& parts) {
  const updater::Command probe = updater::Probe{parts.data_directory.string()};
  auto probed = co_await updater_call(probe);
  // Only a transaction in one of these two phases is cancelled, and the result of the cancel is
  // not looked at.
  if (probed && *probed && ((*probed)->phase == "downloading" || (*probed)->phase == "ready")) {
    const updater::Command cancel = updater::Cancel{(*probed)->id};
    co_await updater_call(cancel);
  }
  std::vector<std::string> interrupted;
  {
    // The ids are copied out first, so this view of the records is released before end_operation
    // is given the same records.
    const auto records = parts.records.read();
    for (const auto& [id, operation] : records->operations) {
      if (operation.kind == OperationKind::update && !core_state::is_finished(operation))
        interrupted.push_back(id);
    }
  }
  for (std::string& id : interrupted) {
    Outcome interruption = base::fail("UPDATE_PREPARATION_INTERRUPTED", 503);
    co_await operations::end_operation(parts.records, std::move(id), std::move(interruption));
  }
}

}  // namespace

asio::awaitable<base::Result<void>> follow_pending_update(std::shared_ptr<UpdateParts> parts) {
  // The update lock comes first and the component lock second, and both are held until this
  // coroutine ends. Without a record the component lock is not taken.
  auto update = co_await parts->update_lock.lock();
  KORVEL_CO_TRY_AWAIT(auto pending, co_await read_record(*parts));
  if (!pending) co_return base::Result<void>();
  auto components = co_await parts->component_lock.lock();
  Pending current = std::move(*pending);
  base::Result<void> failure;
  // The task refers to locals of this frame, which stay alive because continue_operation is
  // awaited below.
  UpdateParts* held = parts.get();
  operations::ContinuedTask task = [held, &current,
                                    &failure](core_state::OperationSink& operation) {
    return pass_task(*held, current, failure, operation);
  };
  // Named, not made in the co_await operand (korvel/base/error.hpp).
  std::string id = current.operation;
  const UpdateEnd ended =
      co_await operations::continue_operation(parts->records, std::move(id), std::move(task));
  // `failure` is still a success when the pass merely stopped. end_update is not called, so a
  // later pass can take the update up again.
  if (!ended) co_return failure;
  co_return co_await blocking([&] { return end_update(*parts); });
}

// Runs a single pass and drops its result; the loop in update_apply_task tries again while the
// record remains.
asio::awaitable<void> run_update(std::shared_ptr<UpdateParts> parts) {
  co_await follow_pending_update(std::move(parts));
}

asio::awaitable<void> update_apply_task(std::shared_ptr<UpdateParts> parts) {
  {
    // This lock must be released before the loop, because follow_pending_update takes it itself.
    auto update = co_await parts->update_lock.lock();
    auto pending = co_await read_record(*parts);
    if (!pending || !*pending) co_await clean_up_interrupted_preparation(*parts);
  }
  for (;;) {
    // Read without the lock, so it only decides whether a pass is worth starting;
    // follow_pending_update reads the record again once it holds the lock.
    auto pending = co_await read_record(*parts);
    if (pending && *pending) co_await follow_pending_update(parts);
    if (!co_await pause(*parts, pass_interval)) co_return;
  }
}

}  // namespace korvel::server::updates

/*
 * Keeps the registry of operations, from start through progress to outcome, in the core records
 * and in a file. Starting, reporting, cancelling and finishing change the map under the main lock,
 * stage its text there, and write it after unlocking so that disk work does not hold up other
 * users of the records. Preparing and progress updates stay in memory until a later staging
 * includes them.
 */
#include "korvel/server/core_state/operations.hpp"

#include <algorithm>
#include <cstdio>
#include <thread>
#include <utility>

#include "korvel/base/clock.hpp"
#include "korvel/base/saturating.hpp"
#include "korvel/base/uuid.hpp"
#include "korvel/server/core_state/operations_file.hpp"
#include "korvel/server/core_state/record_change.hpp"

namespace korvel::server::core_state {
namespace {

// Reaching this count triggers pruning; a start is refused only if pruning frees no place.
constexpr std::size_t operation_limit = 1000;
constexpr std::uint64_t day_seconds = 86400;

// A creation time ahead of the clock gives age 0 instead of wrapping to a huge unsigned number.
std::uint64_t age_of(const Operation& operation, std::uint64_t now) {
  return now > operation.created_at ? now - operation.created_at : 0;
}

// Drops finished operations a day old. A running one is kept whatever its age: dropping it
// would lose its outcome and let a second run of the same work start beside it.
void prune_finished(Operations& operations, std::uint64_t now) {
  std::erase_if(operations, [now](const auto& entry) {
    return is_finished(entry.second) && age_of(entry.second, now) >= day_seconds;
  });
}

// The pointer leads into the map, so it may be used only while the caller holds the main lock. The
// 409 for a cancelled operation also reaches work that reports progress.
base::Result<Operation*> find_active(Operations& operations, std::string_view id) {
  const auto found = operations.find(std::string(id));
  if (found == operations.end()) return base::fail("UNKNOWN_OPERATION", 400);
  if (found->second.cancelled) return base::fail("OPERATION_CANCELLED", 409);
  return &found->second;
}

void apply_outcome(Operation& operation, base::Result<base::json::JsonValue> outcome) {
  // The updater cancelled the transaction (asked by a caller or by the server itself).
  if (operation.kind == OperationKind::update && !outcome &&
      outcome.error().code == "OPERATION_CANCELLED")
    operation.cancelled = true;
  // A cancelled calibration ends as cancelled even if its outcome is a success. For other kinds a
  // success wins over the cancel flag, and the flag only decides between cancelled and failed.
  if (operation.kind == OperationKind::calibration && operation.cancelled) {
    operation.status = OperationStatus::cancelled;
    operation.error = "OPERATION_CANCELLED";
    return;
  }
  if (outcome) {
    operation.status = OperationStatus::completed;
    operation.phase = "completed";
    // Shows full progress even if the last report fell short of the total.
    operation.bytes = operation.total;
    operation.result = std::move(*outcome);
    return;
  }
  operation.status = operation.cancelled ? OperationStatus::cancelled : OperationStatus::failed;
  operation.error = std::move(outcome.error().code);
}

// The registry's contents as they stand; the caller holds the main lock.
storage::OrderedFile::Staged stage(CoreLock& main, const Operations& operations) {
  return main.operations_file().stage(base::json::write_json_pretty(operations));
}

// Written after the main lock is released, unless a later staging is on disk already.
base::Result<void> write_staged(CoreLock& main, const storage::OrderedFile::Staged& staged) {
#ifdef KORVEL_TEST_HOOKS
  if (const auto delay = main.operations_write_delay(); delay.count() > 0)
    std::this_thread::sleep_for(delay);
#endif
  return main.operations_file().write(staged);
}

}  // namespace

base::Result<std::string> start_operation(CoreLock& main, OperationKind kind,
                                          std::string_view target, std::uint64_t total) {
  std::string id;
  storage::OrderedFile::Staged staged;
  {
    auto records = main.lock();
    Operations& operations = records->operations;
    // One unfinished operation per kind and target; the check and the insert share one lock, so
    // two callers cannot both pass.
    for (const auto& [known, operation] : operations) {
      if (operation.kind == kind && operation.target == target && !is_finished(operation))
        return base::fail("OPERATION_IN_PROGRESS", 409);
    }
    const std::uint64_t now = base::unix_now(main.clock());
    if (operations.size() >= operation_limit) prune_finished(operations, now);
    if (operations.size() >= operation_limit) return base::fail("OPERATION_LIMIT", 429);

    Operation operation;
    operation.id = base::new_uuid_text();
    operation.kind = kind;
    operation.target = std::string(target);
    operation.status = OperationStatus::running;
    operation.phase = "preparing";
    operation.total = total;
    operation.created_at = now;
    id = operation.id;
    operations.insert_or_assign(id, std::move(operation));
    // Staged under the same lock as the change, so staging order follows the order of changes and
    // an older text can be recognised when it is written late.
    staged = stage(main, operations);
  }
  auto written = write_staged(main, staged);
  if (!written) {
    // No task will ever finish it: left running, it would block this kind and target (and
    // every update) until a restart.
    auto records = main.lock();
    // Looked up again because the lock was released during the write and the entry may have
    // changed.
    if (const auto found = records->operations.find(id); found != records->operations.end()) {
      found->second.status = OperationStatus::failed;
      found->second.error = written.error().code;
    }
    return std::unexpected(std::move(written).error());
  }
  return id;
}

base::Result<void> set_operation_preparing(CoreLock& main, std::string_view id,
                                           std::uint64_t base) {
  auto records = main.lock();
  Operation* operation = KORVEL_TRY(find_active(records->operations, id));
  operation->bytes = base;
  // Later progress counts from this base, so work that resumes does not fall back to zero.
  operation->bytes_base = base;
  operation->phase = "preparing";
  return {};
}

base::Result<void> update_operation_progress(CoreLock& main, std::string_view id,
                                             std::string_view phase, std::uint64_t done) {
  auto records = main.lock();
  Operation* operation = KORVEL_TRY(find_active(records->operations, id));
  operation->phase = std::string(phase);
  // With a base of 300 and a total of 1000, done = 500 shows 800, while done = 800 would be 1100
  // and is capped at 1000.
  operation->bytes = std::min(base::saturating_add(operation->bytes_base, done), operation->total);
  return {};
}

// An unknown id changes no entry, yet the registry is still written. A failed write is only
// reported on stderr: the outcome stands in memory and the caller gets no error.
void finish_operation(CoreLock& main, std::string_view id,
                      base::Result<base::json::JsonValue> outcome) {
  storage::OrderedFile::Staged staged;
  {
    auto records = main.lock();
    Operations& operations = records->operations;
    if (const auto found = operations.find(std::string(id)); found != operations.end())
      apply_outcome(found->second, std::move(outcome));
    staged = stage(main, operations);
  }
  if (!write_staged(main, staged)) std::fputs("OPERATION_PERSIST_FAILED\n", stderr);
}

// Unlike progress updates, a report replaces the byte counts as given, without base or cap, is
// accepted for a cancelled operation, and is written to disk.
base::Result<void> record_operation_report(CoreLock& main, std::string_view id,
                                           OperationReport report) {
  storage::OrderedFile::Staged staged;
  {
    auto records = main.lock();
    const auto found = records->operations.find(std::string(id));
    if (found == records->operations.end()) return base::fail("UNKNOWN_OPERATION", 400);
    Operation& operation = found->second;
    operation.phase = std::move(report.phase);
    operation.bytes = report.bytes;
    operation.total = report.total;
    operation.result = std::move(report.result);
    staged = stage(main, records->operations);
  }
  return write_staged(main, staged);
}

base::Result<void> cancel_operation(CoreLock& main, std::string_view id) {
  storage::OrderedFile::Staged staged;
  {
    auto records = main.lock();
    const auto found = records->operations.find(std::string(id));
    if (found == records->operations.end()) return base::fail("UNKNOWN_OPERATION", 400);
    // Only the request is noted here; the status changes when the work ends and finish_operation
    // applies its outcome. If the write below fails, the request still stands in memory.
    found->second.cancelled = true;
    staged = stage(main, records->operations);
  }
  return write_staged(main, staged);
}

// No stored file gives an empty registry, while a read error is passed on. Operations that were
// running are settled before they enter the map.
base::Result<Operations> load_operations(const std::filesystem::path& data_directory) {
  Operations restored;
  auto stored = KORVEL_TRY(read_operations(data_directory));
  if (stored) {
    for (auto& [id, operation] : *stored)
      restored.emplace(id, fail_interrupted_operations(std::move(operation)));
  }
  return restored;
}

}  // namespace korvel::server::core_state

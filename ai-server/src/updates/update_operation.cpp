#include "update_operation.hpp"

#include "korvel/server/core_state/operations.hpp"
#include "korvel/server/updates/pending_file.hpp"

namespace korvel::server::updates {

base::json::JsonValue update_result_value(const updater::Transaction& transaction) {
  base::json::JsonValue value = base::json::JsonValue::object();
  value["transaction"] = transaction.id;
  value["version"] = transaction.version;
  value["previous_version"] = transaction.previous_version;
  value["outcome"] = transaction.phase;
  value["cause"] =
      transaction.error ? base::json::JsonValue(*transaction.error) : base::json::JsonValue();
  return value;
}

base::Result<void> record_update_progress(UpdateParts& parts, const Pending& pending,
                                          const updater::Transaction& transaction) {
  storage::OrderedFile::Staged staged;
  {
    auto records = parts.records.lock();
    const auto found = records->operations.find(pending.operation);
    if (found == records->operations.end()) return base::fail("UNKNOWN_OPERATION", 400);
    core_state::Operation& operation = found->second;
    operation.phase = transaction.phase;
    operation.bytes = transaction.bytes;
    operation.total = transaction.total;
    operation.result = update_result_value(transaction);
    staged =
        parts.records.operations_file().stage(base::json::write_json_pretty(records->operations));
  }
  // Written after the lock is released, in the order the contents were taken.
  return parts.records.operations_file().write(staged);
}

base::Result<void> finish_update(UpdateParts& parts, const Pending& pending,
                                 base::Result<base::json::JsonValue> outcome) {
  if (!outcome && outcome.error().code == "OPERATION_CANCELLED") {
    auto records = parts.records.lock();
    if (const auto found = records->operations.find(pending.operation);
        found != records->operations.end())
      found->second.cancelled = true;
  }
  core_state::finish_operation(parts.records, pending.operation, std::move(outcome));
  // Until null is on disk the update stays found by the next pass.
  KORVEL_TRY(write_pending_update(parts.data_directory, std::nullopt));
  // Maintenance that this update never entered belongs to someone else (a calibration that
  // made the server busy): it stays.
  if (pending.maintenance) parts.records.lock()->maintenance = false;
  parts.update_pending = false;
  parts.jobs.runner_signal().notify();
  return {};
}

base::Result<void> finish_cancelled_update(UpdateParts& parts, const Pending& pending,
                                           const std::optional<updater::Transaction>& reply,
                                           std::string code) {
  if (!reply || reply->id != pending.transaction || reply->phase != "cancelled")
    return base::fail("UPDATER_PROTOCOL_INVALID", 503);
  KORVEL_TRY(record_update_progress(parts, pending, *reply));
  return finish_update(parts, pending, std::unexpected(base::Error{std::move(code), 409}));
}

}  // namespace korvel::server::updates

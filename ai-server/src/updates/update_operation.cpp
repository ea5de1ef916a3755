#include "update_operation.hpp"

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

base::Result<void> record_update_progress(core_state::OperationSink& operation,
                                          const updater::Transaction& transaction) {
  return operation.record(
      {transaction.phase, transaction.bytes, transaction.total, update_result_value(transaction)});
}

base::Result<void> end_update(UpdateParts& parts) {
  // Until null is on disk the update stays found by the next pass.
  KORVEL_TRY(write_pending_update(parts.data_directory, std::nullopt));
  // Maintenance that this update never entered belongs to someone else (a calibration that
  // made the server busy): it stays.
  parts.maintenance_hold.release();
  parts.update_pending = false;
  parts.jobs.runner_signal().notify();
  return {};
}

base::Result<base::Result<base::json::JsonValue>> cancelled_update_outcome(
    core_state::OperationSink& operation, const Pending& pending,
    const std::optional<updater::Transaction>& reply, std::string code) {
  if (!reply || reply->id != pending.transaction || reply->phase != "cancelled")
    return base::fail("UPDATER_PROTOCOL_INVALID", 503);
  KORVEL_TRY(record_update_progress(operation, *reply));
  return base::Result<base::json::JsonValue>(std::unexpected(base::Error{std::move(code), 409}));
}

}  // namespace korvel::server::updates

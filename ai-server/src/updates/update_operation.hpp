// How an update reports to its operation and ends: the result object of a transaction, the
// progress copied from it to the operation's sink, the outcome of an update the server cancels
// itself, and what follows once the launcher has finished the operation (the pending record
// back to null, maintenance lifted, the job runner woken). Called by the holder of
// `update_lock` only, so record writes never race; they block on the disk: call them from the
// blocking pool.
#pragma once

#include <optional>
#include <string>

#include "korvel/base/error.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/core_state/operation_sink.hpp"
#include "korvel/server/updates/pending.hpp"
#include "korvel/server/updates/update_parts.hpp"
#include "korvel/updater/transaction.hpp"

namespace korvel::server::updates {

// {"transaction", "version", "previous_version", "outcome", "cause"} of `transaction`.
base::json::JsonValue update_result_value(const updater::Transaction& transaction);

// The operation's phase, bytes, total and result from `transaction`; the registry written.
// "UNKNOWN_OPERATION" 400 when the operation left the registry; else the write's error.
base::Result<void> record_update_progress(core_state::OperationSink& operation,
                                          const updater::Transaction& transaction);

// After the operation was finished: null written to the record; only once that is on disk are
// maintenance (when this update entered it) and the pending flag lifted. The record's write
// error is returned with everything else left as it was.
base::Result<void> end_update(UpdateParts& parts);

// The outcome of an update the server cancelled itself: `reply` must be the record's
// transaction in phase "cancelled" ("UPDATER_PROTOCOL_INVALID" 503 otherwise, nothing
// changed); then its progress recorded, and `code` (409) to end the operation with.
base::Result<base::Result<base::json::JsonValue>> cancelled_update_outcome(
    core_state::OperationSink& operation, const Pending& pending,
    const std::optional<updater::Transaction>& reply, std::string code);

}  // namespace korvel::server::updates

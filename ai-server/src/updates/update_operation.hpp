// How an update advances and ends the server's update operation and its pending record:
// the result object of a transaction, the progress copied from it, and the two ways an
// update ends (the pending record back to null, maintenance lifted, the job runner woken).
// Called by the holder of `update_lock` only, so record writes never race; they block on the
// disk: call them from the blocking pool.
#pragma once

#include <optional>
#include <string>

#include "korvel/base/error.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/updates/pending.hpp"
#include "korvel/server/updates/update_parts.hpp"
#include "korvel/updater/transaction.hpp"

namespace korvel::server::updates {

// {"transaction", "version", "previous_version", "outcome", "cause"} of `transaction`.
base::json::JsonValue update_result_value(const updater::Transaction& transaction);

// The operation's phase, bytes, total and result from `transaction`; the registry written.
// "UNKNOWN_OPERATION" 400 when the operation left the registry; else the write's error.
base::Result<void> record_update_progress(UpdateParts& parts, const Pending& pending,
                                          const updater::Transaction& transaction);

// Ends the operation with `outcome` ("cancelled" for "OPERATION_CANCELLED"), then writes null
// to the record; only once that is on disk are maintenance (when the record says this update
// entered it) and the pending flag lifted. The record's write error is returned with
// everything else left as it was.
base::Result<void> finish_update(UpdateParts& parts, const Pending& pending,
                                 base::Result<base::json::JsonValue> outcome);

// Ends an update the server cancelled itself: `reply` must be the record's transaction in
// phase "cancelled" ("UPDATER_PROTOCOL_INVALID" 503 otherwise, nothing changed); then its
// progress and `finish_update` with `code` (409).
base::Result<void> finish_cancelled_update(UpdateParts& parts, const Pending& pending,
                                           const std::optional<updater::Transaction>& reply,
                                           std::string code);

}  // namespace korvel::server::updates

// The body of `--worker <id>`: carries out the update transaction that "active.json" holds,
// from the chat locks to the new version proven healthy, and leaves it in a terminal phase.
// A worker started again in the middle of a transaction goes on from the journal's four
// progress flags (`install_started` and the three rollback marks): once the installation has
// begun, the new version is never installed a second time and the transaction ends
// "completed", "recovered" or "recovery_required".
//
// Journal marks of an update that succeeds: `install_started` after both backups, just before
// dpkg; phase "restarting" after dpkg; "completed" after the health proof. A failed step's
// code becomes the transaction's `error`; before the installation the old programs are
// started again ("failed", or "recovery_required" when they are not healthy), after it the
// rollback runs ("recovered", or "recovery_required" with the rollback's code).
//
// Blocking; holds "worker.lock" for the whole run and the chat locks from the chat step until
// it returns. Writes nothing to standard output or error.
#pragma once

#include <string_view>

#include "korvel/base/error.hpp"
#include "service/journal.hpp"
#include "service/update_steps.hpp"

namespace korvel::updater {

// Success when the worker did its job and recorded the outcome, whatever the outcome.
// Errors (nothing of the transaction changed, except where said): UPDATE_ADMIN_REQUIRED,
// UPDATE_TRANSACTION_INVALID (no UUID text), the codes of load_updater_config,
// UPDATE_STORAGE_UNSAFE, UPDATE_IN_PROGRESS (another worker), the journal reader's codes,
// UPDATE_TRANSACTION_UNKNOWN (no transaction or another id), and the code of a journal read
// or write of the failure handling or the end step (the worker unit then stays enabled).
base::Result<void> run_update_worker(std::string_view transaction_id, const Journal& journal,
                                     UpdateSteps& steps);

}  // namespace korvel::updater

// Bringing the server back to a known state after an update went wrong: the rollback of an
// installed update to the previous version (reinstall from the cache, settings and program
// files put back, restart, health proof), the `--recover` mode for a transaction that
// stopped needing attention, and the body of the restore modes that the package scripts run
// from a `--snapshot-common` backup.
//
// The rollback leaves three marks in the journal as it goes (`rollback_attempted`,
// `rollback_installed`, `rollback_restored`), so that a worker started after a kill resumes
// it at the right step; the pieces after each mark are exposed for that resume. A rollback
// is begun once per transaction unless `--recover` reopens it.
//
// Blocking; one caller at a time, holding "worker.lock" for the rollback (the recovery takes
// it itself). Failures are the code of the step that failed; what was marked before stays.
#pragma once

#include <filesystem>
#include <string_view>

#include "korvel/base/error.hpp"
#include "korvel/updater/config.hpp"
#include "korvel/updater/transaction.hpp"
#include "service/journal.hpp"
#include "service/update_steps.hpp"

namespace korvel::updater {

// The folder of a transaction's settings snapshot and program-file backup.
std::filesystem::path snapshot_folder(const Journal& journal, std::string_view transaction_id);

// The folder of the installed programs: the parent of `server_executable`;
// UPDATE_INSTALLATION_UNSAFE when it has none.
base::Result<std::filesystem::path> installation_folder(const Config& config);

// The whole rollback: begin (UPDATE_RECOVERY_ALREADY_ATTEMPTED, nothing written then), prove
// the previous release in the cache, stop the units, reinstall it, then
// `restore_and_restart`. Phase "recovered" on success.
base::Result<void> roll_back_update(const Config& config, std::string_view transaction_id,
                                    const Journal& journal, UpdateSteps& steps);

// From a reinstalled previous version (`rollback_installed`) on, with the units stopped:
// settings and program files put back, `rollback_restored`, then `restart_and_prove`.
base::Result<void> restore_and_restart(const Config& config, const Transaction& transaction,
                                       const Journal& journal, UpdateSteps& steps);

// The units started, `previous_version` proven healthy, phase "recovered".
base::Result<void> restart_and_prove(const Config& config, const Transaction& transaction,
                                     const Journal& journal, UpdateSteps& steps);

// `--recover`: as root (UPDATE_ADMIN_REQUIRED), with "worker.lock" (UPDATE_IN_PROGRESS), for a
// transaction in "recovery_required" or "reboot_required" (UPDATE_TRANSACTION_UNKNOWN,
// UPDATE_RECOVERY_NOT_REQUIRED). The units are started; then:
// - nothing was installed (`install_started` false): the previous version proven healthy
//   ends the transaction "failed"; otherwise it stays as it is and the health code is
//   returned;
// - the new version proven healthy (no rollback begun): "completed";
// - else the transaction is reopened for a rollback and a new worker started for it.
base::Result<void> run_recovery(const Journal& journal, UpdateSteps& steps);

// The body of `--restore-common[-guarded]`: as root (UPDATE_ADMIN_REQUIRED), the backup folder
// root's alone (UPDATER_NOT_INSTALLED, UPDATE_STORAGE_UNSAFE) with a "previous-version.json"
// of a string or null within 4096 bytes (UPDATE_BACKUP_INVALID), all before a unit is
// stopped; then the units stopped, the program files restored, and, for a version, the units
// started and the installed version proven.
base::Result<void> restore_previous_version(const std::filesystem::path& installation,
                                            const std::filesystem::path& backup,
                                            UpdateSteps& steps);

}  // namespace korvel::updater

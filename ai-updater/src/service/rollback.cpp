/*
 * Brings the previous version back in a chain where each stage ends by calling the next:
 * roll_back_update, restore_and_restart, restart_and_prove. The journal records progress after the
 * work it stands for, while `steps` does the work on units, packages and files. run_recovery reads
 * the stored transaction and either closes it or hands it to a new worker.
 * restore_previous_version uses no journal and works from a backup folder alone.
 */
#include "service/rollback.hpp"

#include <unistd.h>

#include <optional>
#include <string>
#include <utility>

#include "korvel/base/json.hpp"
#include "korvel/platform/crash_point.hpp"
#include "korvel/platform/fd_io.hpp"
#include "korvel/updater/safe_files.hpp"

namespace korvel::updater {
namespace {

constexpr std::size_t kPreviousVersionReadLimit = 4096;

bool is_root() {
  return ::geteuid() == 0;
}

// The version that "previous-version.json" holds, none for null; UPDATE_BACKUP_INVALID for
// anything else or a file that cannot be opened safely.
base::Result<std::optional<std::string>> read_previous_version(
    const std::filesystem::path& backup) {
  auto file = platform::open_regular_file_safely(backup / "previous-version.json");
  if (!file) return base::fail("UPDATE_BACKUP_INVALID");
  // One byte past the limit is read so that a longer file is refused, not cut at the limit.
  const auto bytes = base::json::read_file_bytes(std::move(*file), kPreviousVersionReadLimit + 1);
  if (!bytes || bytes->size() > kPreviousVersionReadLimit)
    return base::fail("UPDATE_BACKUP_INVALID");
  const auto value = base::json::read_json_bytes<base::json::JsonValue>(*bytes);
  if (!value) return base::fail("UPDATE_BACKUP_INVALID");
  // This empty optional is a success that says no server was installed, unlike the failures around
  // it.
  if (value->is_null()) return std::nullopt;
  if (!value->is_string()) return base::fail("UPDATE_BACKUP_INVALID");
  return value->get<std::string>();
}

}  // namespace

std::filesystem::path snapshot_folder(const Journal& journal, std::string_view transaction_id) {
  return journal.state_directory() / "snapshots" / std::string(transaction_id);
}

// A bare name such as "korvel-ai-server" has no parent and a path ending in a slash has no
// filename; both are refused, because program files would otherwise be restored into the wrong
// folder.
base::Result<std::filesystem::path> installation_folder(const Config& config) {
  const std::filesystem::path executable(config.server_executable);
  if (!executable.has_filename() || !executable.has_parent_path()) {
    return base::fail("UPDATE_INSTALLATION_UNSAFE");
  }
  return executable.parent_path();
}

base::Result<void> roll_back_update(const Config& config, std::string_view transaction_id,
                                    const Journal& journal, UpdateSteps& steps) {
  const Transaction transaction = KORVEL_TRY(journal.begin_rollback(transaction_id));
  platform::crash_point("rollback-attempted");
  // Comes before the units are stopped, so a missing or bad cached package ends the rollback
  // without this call having taken the server down.
  KORVEL_TRY(steps.load_cached_release(transaction.previous_version));
  KORVEL_TRY(steps.stop_server_and_updater());
  KORVEL_TRY(steps.install_package(journal.package_cache_path(transaction.previous_version)));
  // Marked only after the install has returned. A kill between the two leaves the mark unset
  // although the package is in place, so the install has to bear being repeated.
  KORVEL_TRY(journal.mark_rollback_installed(transaction_id));
  platform::crash_point("rollback-installed");
  return restore_and_restart(config, transaction, journal, steps);
}

// `transaction` may be older than the journal, since the marks set on the way do not reach this
// copy. That does no harm here or in restart_and_prove, which use only its id, previous version
// and health timeout.
base::Result<void> restore_and_restart(const Config& config, const Transaction& transaction,
                                       const Journal& journal, UpdateSteps& steps) {
  const auto snapshot = snapshot_folder(journal, transaction.id);
  KORVEL_TRY(steps.restore_common_settings(config.data_directory, snapshot));
  const auto installation = KORVEL_TRY(installation_folder(config));
  KORVEL_TRY(steps.restore_program_files(installation, snapshot));
  // One mark covers both restores, so a kill between settings and program files leaves it unset
  // and neither counts as done.
  KORVEL_TRY(journal.mark_rollback_restored(transaction.id));
  platform::crash_point("rollback-restored");
  return restart_and_prove(config, transaction, journal, steps);
}

base::Result<void> restart_and_prove(const Config& config, const Transaction& transaction,
                                     const Journal& journal, UpdateSteps& steps) {
  KORVEL_TRY(steps.start_updater_and_server());
  KORVEL_TRY(steps.wait_for_server_health(config, transaction.previous_version,
                                          transaction.health_timeout_seconds));
  // Reached only after the health proof; a server that fails it leaves the phase as it was and the
  // health code goes to the caller.
  KORVEL_TRY(journal.set_transaction_phase(transaction.id, "recovered"));
  return {};
}

base::Result<void> run_recovery(const Journal& journal, UpdateSteps& steps) {
  if (!is_root()) return base::fail("UPDATE_ADMIN_REQUIRED");
  // Taken before the transaction is read, so that a worker holding the same lock cannot move it on
  // between the phase check and the decision below.
  std::optional<StateLock> worker_lock = KORVEL_TRY(journal.lock(kWorkerLock));
  const auto stored = KORVEL_TRY(journal.read_active_transaction());
  if (!stored) return base::fail("UPDATE_TRANSACTION_UNKNOWN");
  const Transaction& transaction = *stored;
  if (transaction.phase != "recovery_required" && transaction.phase != "reboot_required") {
    return base::fail("UPDATE_RECOVERY_NOT_REQUIRED");
  }
  const Config config = KORVEL_TRY(load_updater_config(journal.state_directory()));
  // The health proof that follows decides; a unit that did not start shows there.
  (void)steps.start_updater_and_server();

  if (!transaction.install_started) {
    // Nothing was installed: the old installation is what must run again. There is nothing
    // to roll back, and the snapshot may never have been taken.
    KORVEL_TRY(steps.wait_for_server_health(config, transaction.previous_version,
                                            transaction.health_timeout_seconds));
    KORVEL_TRY(journal.set_transaction_phase(transaction.id, "failed"));
    return {};
  }
  // After an attempted rollback the new version is not probed, which also saves waiting out the
  // health timeout. A failed probe is not returned as an error here: it is the answer that leads
  // to the rollback.
  if (!transaction.rollback_attempted &&
      steps.wait_for_server_health(config, transaction.version,
                                   transaction.health_timeout_seconds)) {
    KORVEL_TRY(journal.set_transaction_phase(transaction.id, "completed"));
    return {};
  }
  KORVEL_TRY(journal.reopen_for_rollback(transaction.id));
  // The worker needs "worker.lock" for its rollback, so the lock is given up before the worker is
  // started; kept until the return, it could shut the new worker out.
  worker_lock.reset();
  // A failed start returns with the transaction already reopened and no new pid recorded.
  const std::uint32_t pid = KORVEL_TRY(steps.start_update_worker_unit(transaction.id));
  KORVEL_TRY(journal.record_worker_pid(transaction.id, pid));
  return {};
}

base::Result<void> restore_previous_version(const std::filesystem::path& installation,
                                            const std::filesystem::path& backup,
                                            UpdateSteps& steps) {
  if (!is_root()) return base::fail("UPDATE_ADMIN_REQUIRED");
  KORVEL_TRY(check_root_private_path(backup));
  const auto previous = KORVEL_TRY(read_previous_version(backup));
  KORVEL_TRY(steps.stop_server_and_updater());
  // A failure here returns with the units still stopped, so they are not started on a mix of old
  // and new programs.
  KORVEL_TRY(steps.restore_program_files(installation, backup));
  if (!previous) return {};
  KORVEL_TRY(steps.start_updater_and_server());
  return steps.verify_installed_version(*previous);
}

}  // namespace korvel::updater

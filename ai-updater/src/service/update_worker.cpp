#include "service/update_worker.hpp"

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "korvel/base/uuid.hpp"
#include "korvel/platform/crash_point.hpp"
#include "korvel/platform/private_dir.hpp"
#include "service/rollback.hpp"

namespace korvel::updater {
namespace {

// One run's view of the transaction: what the start read, and the chat locks once taken.
struct WorkerRun {
  const Config& config;
  const Transaction& transaction;
  const Journal& journal;
  UpdateSteps& steps;
  std::unique_ptr<ChatHold> chat;
};

// Steps 4 to 13: both releases proven, units stopped, both backups, the install mark, dpkg,
// "restarting", the restart and the new version's health, "completed".
base::Result<void> install_update(WorkerRun& run) {
  const Transaction& t = run.transaction;
  KORVEL_TRY(run.steps.load_cached_release(t.version));
  KORVEL_TRY(run.steps.load_cached_release(t.previous_version));
  KORVEL_TRY(run.steps.stop_server_and_updater());
  const auto snapshot = snapshot_folder(run.journal, t.id);
  KORVEL_TRY(run.steps.snapshot_common_settings(run.config.data_directory, snapshot));
  const auto installation = KORVEL_TRY(installation_folder(run.config));
  KORVEL_TRY(run.steps.backup_program_files(installation, snapshot));
  platform::crash_point("update-backed-up");
  KORVEL_TRY(run.journal.mark_install_started(t.id));
  platform::crash_point("update-install-started");
  KORVEL_TRY(run.steps.install_package(run.journal.package_cache_path(t.version)));
  KORVEL_TRY(run.journal.set_transaction_phase(t.id, "restarting"));
  platform::crash_point("update-restarting");
  KORVEL_TRY(run.steps.start_updater_and_server());
  KORVEL_TRY(run.steps.wait_for_server_health(run.config, t.version, t.health_timeout_seconds));
  KORVEL_TRY(run.journal.set_transaction_phase(t.id, "completed"));
  return {};
}

// The update from the chat step on, the path chosen by the flags read at start.
base::Result<void> run_update(WorkerRun& run) {
  const Transaction& t = run.transaction;
  const auto installation = KORVEL_TRY(installation_folder(run.config));
  run.chat = KORVEL_TRY(run.steps.coordinate_chat(installation));
  if (t.rollback_attempted) {
    if (!t.rollback_installed) return base::fail("UPDATE_RECOVERY_INTERRUPTED");
    if (t.rollback_restored) return restart_and_prove(run.config, t, run.journal, run.steps);
    KORVEL_TRY(run.steps.stop_server_and_updater());
    return restore_and_restart(run.config, t, run.journal, run.steps);
  }
  if (t.install_started) return roll_back_update(run.config, t.id, run.journal, run.steps);
  return install_update(run);
}

// The update failed with `code`: recorded, then decided on the flags as the journal holds
// them now. Only a journal failure is returned.
base::Result<void> handle_failure(WorkerRun& run, const std::string& code) {
  const std::string& id = run.transaction.id;
  KORVEL_TRY(run.journal.record_transaction_error(id, code));
  const auto stored = KORVEL_TRY(run.journal.read_active_transaction());
  if (!stored) return base::fail("UPDATE_TRANSACTION_UNKNOWN");
  if (stored->install_started) {
    // Without the chat locks a rollback could replace programs under a running chat program.
    if (stored->rollback_attempted || !run.chat) {
      KORVEL_TRY(run.journal.set_transaction_phase(id, "recovery_required"));
      return {};
    }
    const auto rolled_back = roll_back_update(run.config, id, run.journal, run.steps);
    if (!rolled_back) KORVEL_TRY(run.journal.mark_recovery_required(id, rolled_back.error().code));
    return {};
  }
  // Nothing was installed: the old programs run again, or need attention.
  const bool healthy = run.steps.start_updater_and_server() &&
                       run.steps.wait_for_server_health(run.config, stored->previous_version,
                                                        stored->health_timeout_seconds);
  KORVEL_TRY(run.journal.set_transaction_phase(id, healthy ? "failed" : "recovery_required"));
  return {};
}

base::Result<void> end_run(const Journal& journal, UpdateSteps& steps, std::string_view id) {
  const auto stored = KORVEL_TRY(journal.read_active_transaction());
  if (stored && (stored->phase == "recovery_required" || stored->phase == "reboot_required")) {
    (void)steps.start_updater_and_server();
  }
  steps.disable_update_worker_unit(id);
  return {};
}

}  // namespace

base::Result<void> run_update_worker(std::string_view transaction_id, const Journal& journal,
                                     UpdateSteps& steps) {
  if (::geteuid() != 0) return base::fail("UPDATE_ADMIN_REQUIRED");
  if (!base::is_uuid_text(transaction_id)) return base::fail("UPDATE_TRANSACTION_INVALID");
  const Config config = KORVEL_TRY(load_updater_config(journal.state_directory()));
  const auto state_directory = platform::open_directory_safely(journal.state_directory());
  if (!state_directory) return base::fail("UPDATE_STORAGE_UNSAFE");
  const StateLock worker_lock = KORVEL_TRY(journal.lock(kWorkerLock));
  const auto stored = KORVEL_TRY(journal.read_active_transaction());
  if (!stored || stored->id != transaction_id) return base::fail("UPDATE_TRANSACTION_UNKNOWN");
  if (phase_is_terminal(*stored)) {
    steps.disable_update_worker_unit(transaction_id);
    return {};
  }

  // Declared after the worker lock, so the chat locks go first when the run returns.
  WorkerRun run{config, *stored, journal, steps, nullptr};
  if (const auto updated = run_update(run); !updated) {
    KORVEL_TRY(handle_failure(run, updated.error().code));
  }
  return end_run(journal, steps, transaction_id);
}

}  // namespace korvel::updater

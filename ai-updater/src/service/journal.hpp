// The updater's state directory and its journal: the one current update transaction in
// "active.json", the three lock files that keep the broker, the workers and the journal's
// writers apart, every change of the transaction (the transitions), the release cache with
// its clean-up, and the `--initialize` and `--transaction-active` modes.
//
// "active.json" is only ever replaced whole, by a flushed temporary file renamed over it, so
// a reader, or a process killed at any step, sees the previous or the next record, never a
// mix. Every transition reads, changes and writes it under "journal.lock"; readers that only
// look take no lock. The processes (broker, worker, recovery, one-shot modes) meet here.
//
// A `Journal` is a plain value naming the state directory (the installed one by default;
// tests give their own). Its functions block on the file system (a transition waits at most
// about 100 ms for the lock); any thread, any number at once. Failures are the updater's code
// texts, listed at each function.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "korvel/base/error.hpp"
#include "korvel/base/unique_fd.hpp"
#include "korvel/updater/config.hpp"
#include "korvel/updater/release.hpp"
#include "korvel/updater/safe_files.hpp"
#include "korvel/updater/transaction.hpp"

namespace korvel::updater {

inline constexpr std::string_view kJournalLock = "journal.lock";
inline constexpr std::string_view kBrokerLock = "broker.lock";
inline constexpr std::string_view kWorkerLock = "worker.lock";

// A held lock on one of the lock files: the lock lasts as long as the descriptor.
struct StateLock {
  base::UniqueFd fd;
};

// "failed", "completed", "cancelled", "recovered", "reboot_required", "recovery_required".
bool phase_is_terminal(std::string_view phase);
bool phase_is_terminal(const Transaction& transaction);
// Not terminal, or still needing attention ("recovery_required", "reboot_required").
bool transaction_is_active(const Transaction& transaction);

// Whole seconds since 1970-01-01 UTC; 0 when the clock reads earlier.
std::uint64_t unix_time_now();

// Compact JSON of the transaction written to `path` by the platform's atomic write;
// UPDATE_JOURNAL_FAILED.
base::Result<void> write_active_transaction(const std::filesystem::path& path,
                                            const Transaction& transaction);

class Journal {
 public:
  explicit Journal(std::filesystem::path state_directory = std::string(kUpdaterStateDirectory));

  const std::filesystem::path& state_directory() const { return state_directory_; }
  std::filesystem::path active_path() const { return state_directory_ / "active.json"; }

  // An exclusive lock on the lock file `name` (created 0666 less the umask, never
  // truncated), tried 20 times 5 ms apart: UPDATE_JOURNAL_FAILED when the file cannot be
  // opened, UPDATE_IN_PROGRESS while another holder keeps it.
  base::Result<StateLock> lock(std::string_view name) const;

  // The journal's transaction, none when "active.json" does not exist. UPDATE_JOURNAL_FAILED
  // when it cannot be read (a symbolic link in its place included), UPDATE_JOURNAL_INVALID
  // when it is no `Transaction` by the updater's reading rule. Takes no lock.
  base::Result<std::optional<Transaction>> read_active_transaction() const;
  // Replaces the journal's record; UPDATE_JOURNAL_FAILED. Callers hold "journal.lock".
  base::Result<void> write_active_transaction(const Transaction& transaction) const;

  // The transitions. Each takes "journal.lock", reads the record (its codes; no record or
  // another id: UPDATE_TRANSACTION_UNKNOWN), tests its condition (the code named; nothing is
  // written then), changes the fields and `updated_at`, writes the record and gives it back.
  base::Result<Transaction> mark_transaction_ready(std::string_view id, std::uint64_t size) const;
  // Only while "downloading" (UPDATE_CANCELLED): `bytes`, and `total` = the release's size.
  base::Result<Transaction> record_download_progress(std::string_view id, std::uint64_t bytes,
                                                     const Release& release) const;
  // "failed" with `code` unless the phase is terminal already (then only `updated_at`).
  base::Result<Transaction> mark_stage_failed(std::string_view id, std::string_view code) const;
  base::Result<Transaction> mark_download_interrupted(std::string_view id) const;
  // From "downloading" or "ready" (UPDATE_CANNOT_CANCEL) to "cancelled".
  base::Result<Transaction> cancel_transaction(std::string_view id) const;
  // From "ready" (UPDATE_NOT_READY) to "applying".
  base::Result<Transaction> begin_apply(std::string_view id) const;
  base::Result<Transaction> record_worker_pid(std::string_view id, std::uint32_t pid) const;
  base::Result<Transaction> mark_transaction_failed(std::string_view id,
                                                    std::string_view code) const;
  base::Result<Transaction> set_transaction_phase(std::string_view id,
                                                  std::string_view phase) const;
  base::Result<Transaction> mark_install_started(std::string_view id) const;
  base::Result<Transaction> record_transaction_error(std::string_view id,
                                                     std::optional<std::string> error) const;
  base::Result<Transaction> mark_recovery_required(std::string_view id,
                                                   std::string_view code) const;
  // Once per transaction (UPDATE_RECOVERY_ALREADY_ATTEMPTED): "recovering".
  base::Result<Transaction> begin_rollback(std::string_view id) const;
  base::Result<Transaction> mark_rollback_installed(std::string_view id) const;
  base::Result<Transaction> mark_rollback_restored(std::string_view id) const;
  base::Result<Transaction> reopen_for_rollback(std::string_view id) const;

  // The `--transaction-active` test: nothing when the journal holds an active transaction,
  // UPDATE_NOT_ACTIVE otherwise (an unreadable journal included).
  base::Result<void> transaction_active() const;

  // Removes the entries of state directory / `folder` ("cache", "snapshots" or "workers")
  // not named in `keep`. Names must be UUID texts in "snapshots" or with `require_uuid`,
  // release versions in "cache": UPDATE_STORAGE_UNSAFE (UUID, a name that is no UTF-8, a
  // folder that cannot be opened safely), UPDATE_VERSION_INVALID, UPDATE_CACHE_CLEANUP_FAILED;
  // the pass stops at its first failure. A missing folder is nothing to do.
  base::Result<void> prune_update_cache(std::string_view folder, std::span<const std::string> keep,
                                        bool require_uuid) const;

  // The cache folder of a version and its package.
  std::filesystem::path cache_folder(std::string_view version) const;
  std::filesystem::path package_cache_path(std::string_view version) const;

  // The cached release of `version`, proved again: its manifest by the built-in key, its
  // version, its package. UPDATE_VERSION_INVALID, UPDATE_CACHE_MISSING, UPDATE_CACHE_INVALID,
  // and the codes of verify_manifest and verify_package.
  base::Result<Release> load_cached_release(std::string_view version) const;

 private:
  std::filesystem::path state_directory_;
};

// Removes `target` and, for a folder, everything in it, never following a link and never
// outside `root`: UPDATE_STORAGE_UNSAFE for a link, a file with more than one link, a target
// outside or equal to `root`; UPDATE_CACHE_CLEANUP_FAILED when an entry cannot be examined,
// listed or removed.
base::Result<void> remove_tree_safely(const std::filesystem::path& root,
                                      const std::filesystem::path& target);

// Compact JSON of the signed release written to `path` atomically; UPDATE_JOURNAL_FAILED.
base::Result<void> write_cached_release(const std::filesystem::path& path,
                                        const SignedRelease& signed_release);

// Where `--initialize` looks; the installed system's paths by default.
struct InstallationPaths {
  std::filesystem::path state_directory = std::string(kUpdaterStateDirectory);
  std::filesystem::path server_executable = std::string(kSupportedServerExecutable);
  std::filesystem::path data_directory = std::string(kSupportedDataDirectory);
};

// The `--initialize` mode: as root (UPDATE_ADMIN_REQUIRED), for a supported installation
// (its codes), makes the state directory and its "tmp" folder and writes "config.json" with
// the data directory's owner (UPDATE_DATA_DIRECTORY_UNAVAILABLE, UPDATE_JOURNAL_FAILED).
// "active.json" is left as it is.
base::Result<void> initialize_updater(const InstallationPaths& paths = {});

}  // namespace korvel::updater

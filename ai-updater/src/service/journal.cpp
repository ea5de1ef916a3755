/*
 * Keeps one update transaction in a JSON file and moves it from phase to phase, beside a cache of
 * releases. The changing methods go through `transition`, which takes the journal lock, reads the
 * record, compares the id, runs the method's lambda on it and writes the whole record back. A
 * lambda that may refuse returns an error and nothing is written; the others are wrapped by
 * `always`. The usual path is downloading, ready, applying, then an end phase or a rollback, with
 * flags recording how far that got. The cache functions check names and paths before they read or
 * delete.
 */
#include "service/journal.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <thread>
#include <utility>

#include "korvel/base/utf8.hpp"
#include "korvel/base/uuid.hpp"
#include "korvel/platform/fd_io.hpp"
#include "korvel/platform/files.hpp"
#include "korvel/platform/folder_listing.hpp"
#include "korvel/platform/private_dir.hpp"
#include "korvel/updater/json_file.hpp"
#include "korvel/updater/private_directory.hpp"
#include "korvel/updater/safe_files.hpp"

namespace korvel::updater {
namespace {

namespace fs = std::filesystem;

constexpr int kLockAttempts = 20;
constexpr auto kLockPause = std::chrono::milliseconds(5);

base::Result<void> checked(const Checked<void>& result) {
  if (!result) return base::fail(result.error());
  return {};
}

// One read-modify-write of "active.json" under "journal.lock". `change` tests its condition
// (a failure is returned and nothing written) and changes the record.
template <class Change>
base::Result<Transaction> transition(const Journal& journal, std::string_view id, Change change) {
  // Held until the function returns, so the write below still happens under the lock; releasing it
  // after the read would let another process's change be overwritten.
  const StateLock held = KORVEL_TRY(journal.lock(kJournalLock));
  std::optional<Transaction> stored = KORVEL_TRY(journal.read_active_transaction());
  // A process still working on an older transaction must not touch the one that replaced it, so
  // the id is compared under the lock.
  if (!stored || stored->id != id) return base::fail("UPDATE_TRANSACTION_UNKNOWN");
  KORVEL_TRY(change(*stored));
  stored->updated_at = unix_time_now();
  KORVEL_TRY(journal.write_active_transaction(*stored));
  return std::move(*stored);
}

// A change without a condition.
template <class Set>
auto always(Set set) {
  // `set` is copied, but what it captured by reference is not: it may refer to a method's
  // parameters, which live long enough because `transition` runs the change before it returns.
  return [set](Transaction& t) -> base::Result<void> {
    set(t);
    return {};
  };
}

bool kept(std::string_view name, std::span<const std::string> keep) {
  for (const std::string& entry : keep) {
    if (entry == name) return true;
  }
  return false;
}

// Whether `inner` lies below `outer`, component by component.
bool lies_inside(const fs::path& inner, const fs::path& outer) {
  // Compares whole components, not characters: with outer /a/b, inner /a/b/c matches and leaves
  // "c" over, so it lies inside; /a/bc fails at "bc" against "b"; /a/b itself leaves nothing over
  // and is refused.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return i != inner.end();
}

}  // namespace

bool phase_is_terminal(std::string_view phase) {
  static constexpr std::array<std::string_view, 6> terminal = {
      "failed", "completed", "cancelled", "recovered", "reboot_required", "recovery_required"};
  for (const std::string_view t : terminal) {
    if (phase == t) return true;
  }
  return false;
}

bool phase_is_terminal(const Transaction& transaction) {
  return phase_is_terminal(transaction.phase);
}

// Terminal and active overlap: "completed" is terminal and inactive, "recovery_required" is both,
// "downloading" is active and not terminal. An unknown phase text is not terminal, so it counts as
// active too.
bool transaction_is_active(const Transaction& transaction) {
  return !phase_is_terminal(transaction) || transaction.phase == "recovery_required" ||
         transaction.phase == "reboot_required";
}

std::uint64_t unix_time_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

base::Result<void> write_active_transaction(const fs::path& path, const Transaction& transaction) {
  if (!platform::write_file_atomic(path, serialize_transaction(transaction)))
    return base::fail("UPDATE_JOURNAL_FAILED");
  return {};
}

Journal::Journal(fs::path state_directory) : state_directory_(std::move(state_directory)) {}

base::Result<StateLock> Journal::lock(std::string_view name) const {
  const fs::path path = state_directory_ / name;
  // Closed on exec, because flock belongs to the open file: a started program that inherited the
  // descriptor would keep the lock after this process had let go. Each call opens the file anew,
  // so two threads of one process shut each other out as well.
  base::UniqueFd fd(platform::retry_interrupted(
      [&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666); }));
  if (!fd) return base::fail("UPDATE_JOURNAL_FAILED");
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return StateLock{std::move(fd)};
    std::this_thread::sleep_for(kLockPause);
  }
  return base::fail("UPDATE_IN_PROGRESS");
}

base::Result<std::optional<Transaction>> Journal::read_active_transaction() const {
  const fs::path path = active_path();
  // Only the updater's own renames put a file here: a link in its place is no journal.
  base::UniqueFd fd(platform::retry_interrupted(
      [&] { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
  if (!fd) {
    if (errno == ENOENT) return std::optional<Transaction>();
    return base::fail("UPDATE_JOURNAL_FAILED");
  }
  struct stat info {};
  // The non-blocking open returns at once even for a FIFO without a writer; this test then refuses
  // it before a read.
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
    return base::fail("UPDATE_JOURNAL_FAILED");
  const auto bytes = platform::read_all(fd.get());
  if (!bytes) return base::fail("UPDATE_JOURNAL_FAILED");
  auto transaction = parse_transaction_json(*bytes);
  if (!transaction) return base::fail("UPDATE_JOURNAL_INVALID");
  return std::optional<Transaction>(std::move(*transaction));
}

base::Result<void> Journal::write_active_transaction(const Transaction& transaction) const {
  // The namespace is spelled out because the member of the same name hides the free function.
  return updater::write_active_transaction(active_path(), transaction);
}

base::Result<Transaction> Journal::mark_transaction_ready(std::string_view id,
                                                          std::uint64_t size) const {
  return transition(*this, id, [size](Transaction& t) -> base::Result<void> {
    if (t.phase != "downloading") return base::fail("UPDATE_CANCELLED");
    t.phase = "ready";
    t.bytes = size;
    t.total = size;
    return {};
  });
}

base::Result<Transaction> Journal::record_download_progress(std::string_view id,
                                                            std::uint64_t bytes,
                                                            const Release& release) const {
  return transition(*this, id, [&](Transaction& t) -> base::Result<void> {
    // This is also how a download notices a cancel part-way: after cancel_transaction the next
    // progress report fails here and the byte count stays as it was.
    if (t.phase != "downloading") return base::fail("UPDATE_CANCELLED");
    t.bytes = bytes;
    t.total = release.size;
    return {};
  });
}

base::Result<Transaction> Journal::mark_stage_failed(std::string_view id,
                                                     std::string_view code) const {
  return transition(*this, id, always([&](Transaction& t) {
    // A failure arriving after a cancel keeps "cancelled" and its error text, yet the call
    // succeeds; mark_transaction_failed has no such test and overwrites any phase.
    if (phase_is_terminal(t)) return;
    t.phase = "failed";
    t.error = std::string(code);
  }));
}

base::Result<Transaction> Journal::mark_download_interrupted(std::string_view id) const {
  return transition(*this, id, always([](Transaction& t) {
    t.phase = "failed";
    t.error = "UPDATE_DOWNLOAD_INTERRUPTED";
  }));
}

base::Result<Transaction> Journal::cancel_transaction(std::string_view id) const {
  return transition(*this, id, [](Transaction& t) -> base::Result<void> {
    if (t.phase != "downloading" && t.phase != "ready") return base::fail("UPDATE_CANNOT_CANCEL");
    t.phase = "cancelled";
    return {};
  });
}

base::Result<Transaction> Journal::begin_apply(std::string_view id) const {
  return transition(*this, id, [](Transaction& t) -> base::Result<void> {
    // Cancel and apply can both start from "ready"; under the lock the first one changes the phase
    // and the second is refused, so a transaction cancelled in time does not begin to apply.
    if (t.phase != "ready") return base::fail("UPDATE_NOT_READY");
    t.phase = "applying";
    return {};
  });
}

base::Result<Transaction> Journal::record_worker_pid(std::string_view id, std::uint32_t pid) const {
  return transition(*this, id, always([pid](Transaction& t) { t.worker_pid = pid; }));
}

base::Result<Transaction> Journal::mark_transaction_failed(std::string_view id,
                                                           std::string_view code) const {
  return transition(*this, id, always([&](Transaction& t) {
    t.phase = "failed";
    t.error = std::string(code);
  }));
}

base::Result<Transaction> Journal::set_transaction_phase(std::string_view id,
                                                         std::string_view phase) const {
  // Neither the text nor the step from the old phase is checked here; the caller keeps the order.
  // A misspelt phase would read as active and not terminal.
  return transition(*this, id, always([&](Transaction& t) { t.phase = std::string(phase); }));
}

base::Result<Transaction> Journal::mark_install_started(std::string_view id) const {
  return transition(*this, id, always([](Transaction& t) { t.install_started = true; }));
}

base::Result<Transaction> Journal::record_transaction_error(
    std::string_view id, std::optional<std::string> error) const {
  return transition(*this, id, always([&](Transaction& t) { t.error = error; }));
}

base::Result<Transaction> Journal::mark_recovery_required(std::string_view id,
                                                          std::string_view code) const {
  return transition(*this, id, always([&](Transaction& t) {
    t.phase = "recovery_required";
    t.error = std::string(code);
  }));
}

base::Result<Transaction> Journal::begin_rollback(std::string_view id) const {
  return transition(*this, id, [](Transaction& t) -> base::Result<void> {
    // The flag goes to disk in the same write as the phase, so a process restarted after a crash
    // cannot begin a second rollback; of the transitions, only reopen_for_rollback clears it.
    if (t.rollback_attempted) return base::fail("UPDATE_RECOVERY_ALREADY_ATTEMPTED");
    t.rollback_attempted = true;
    t.phase = "recovering";
    return {};
  });
}

base::Result<Transaction> Journal::mark_rollback_installed(std::string_view id) const {
  return transition(*this, id, always([](Transaction& t) { t.rollback_installed = true; }));
}

base::Result<Transaction> Journal::mark_rollback_restored(std::string_view id) const {
  return transition(*this, id, always([](Transaction& t) { t.rollback_restored = true; }));
}

base::Result<Transaction> Journal::reopen_for_rollback(std::string_view id) const {
  // Puts the record back to an installation under way with no rollback step done, so
  // begin_rollback accepts it once more. The error text and worker pid remain.
  return transition(*this, id, always([](Transaction& t) {
    t.phase = "applying";
    t.install_started = true;
    t.rollback_attempted = false;
    t.rollback_installed = false;
    t.rollback_restored = false;
  }));
}

base::Result<void> Journal::transaction_active() const {
  const auto stored = read_active_transaction();
  if (!stored || !*stored || !transaction_is_active(**stored))
    return base::fail("UPDATE_NOT_ACTIVE");
  return {};
}

base::Result<void> Journal::prune_update_cache(std::string_view folder,
                                               std::span<const std::string> keep,
                                               bool require_uuid) const {
  const fs::path root = state_directory_ / folder;
  struct stat info {};
  if (::stat(root.c_str(), &info) != 0) return {};
  // Held open while the pass runs, so the folder cannot be swapped under it unnoticed.
  const auto opened = platform::open_directory_safely(root);
  if (!opened) return base::fail("UPDATE_STORAGE_UNSAFE");
  const auto entries = platform::list_folder(root);
  if (!entries) return base::fail("UPDATE_CACHE_CLEANUP_FAILED");
  // For "workers" the caller decides: with `require_uuid` a foreign name stops the pass, without
  // it the form of the name is not checked.
  const bool uuids = folder == "snapshots" || require_uuid;
  for (const platform::FolderEntry& entry : *entries) {
    // These two tests come before the keep list, so even an entry to be kept stops the pass when
    // its type is unknown or its name is not UTF-8; the name's form is tested for the others only.
    if (!entry.type) return base::fail("UPDATE_CACHE_CLEANUP_FAILED");
    if (!base::is_valid_utf8(entry.name)) return base::fail("UPDATE_STORAGE_UNSAFE");
    if (kept(entry.name, keep)) continue;
    if (uuids) {
      if (!base::is_uuid_text(entry.name)) return base::fail("UPDATE_STORAGE_UNSAFE");
    } else if (folder == "cache") {
      if (const auto version = parse_release_version(entry.name); !version)
        return base::fail(version.error());
    }
    KORVEL_TRY(remove_tree_safely(root, root / entry.name));
  }
  return {};
}

fs::path Journal::cache_folder(std::string_view version) const {
  // The version is joined as given, and an absolute path would replace everything before it;
  // load_cached_release parses the text before it calls this.
  return state_directory_ / "cache" / version;
}

fs::path Journal::package_cache_path(std::string_view version) const {
  return cache_folder(version) / "package.deb";
}

base::Result<Release> Journal::load_cached_release(std::string_view version) const {
  if (const auto parsed = parse_release_version(version); !parsed)
    return base::fail(parsed.error());
  const auto folder = platform::open_directory_safely(cache_folder(version));
  if (!folder) return base::fail("UPDATE_CACHE_MISSING");
  auto file = open_file_in_directory(*folder, "release.json");
  if (!file) return base::fail("UPDATE_CACHE_MISSING");
  const auto signed_release = parse_signed_release_file(std::move(*file));
  if (!signed_release) return base::fail("UPDATE_CACHE_INVALID");
  const auto key = load_release_key();
  if (!key) return base::fail(key.error());
  auto release = verify_manifest(*signed_release, *key, linux_target);
  if (!release) return base::fail(release.error());
  // A true signature says nothing about the folder: a genuine manifest for 1.3.0 lying in the
  // folder 1.4.0 is refused here.
  if (release->version != version) return base::fail("UPDATE_CACHE_INVALID");
  KORVEL_TRY(checked(verify_package(package_cache_path(version), *release, *key)));
  return std::move(*release);
}

base::Result<void> remove_tree_safely(const fs::path& root, const fs::path& target) {
  struct stat info {};
  if (::lstat(target.c_str(), &info) != 0) return base::fail("UPDATE_CACHE_CLEANUP_FAILED");
  if (S_ISLNK(info.st_mode)) return base::fail("UPDATE_STORAGE_UNSAFE");
  std::error_code error;
  // Links in the folders leading to the target are resolved here, on both sides, so the comparison
  // is between real places. `root` is handed down unchanged, and each entry of the tree is
  // compared afresh.
  const fs::path canonical_target = fs::canonical(target, error);
  if (error) return base::fail("UPDATE_STORAGE_UNSAFE");
  const fs::path canonical_root = fs::canonical(root, error);
  if (error) return base::fail("UPDATE_STORAGE_UNSAFE");
  if (!lies_inside(canonical_target, canonical_root)) return base::fail("UPDATE_STORAGE_UNSAFE");
  if (S_ISDIR(info.st_mode)) {
    const auto opened = platform::open_directory_safely(target);
    if (!opened) return base::fail("UPDATE_STORAGE_UNSAFE");
    const auto entries = platform::list_folder(target);
    if (!entries) return base::fail("UPDATE_CACHE_CLEANUP_FAILED");
    // Children go first, because rmdir takes only empty folders. After a failure part-way, what
    // was removed stays removed and a later call can go on with the rest.
    for (const platform::FolderEntry& entry : *entries) {
      if (!entry.type) return base::fail("UPDATE_CACHE_CLEANUP_FAILED");
      KORVEL_TRY(remove_tree_safely(root, target / entry.name));
    }
    if (::rmdir(target.c_str()) != 0) return base::fail("UPDATE_CACHE_CLEANUP_FAILED");
    return {};
  }
  if (!platform::open_regular_file_safely(target)) return base::fail("UPDATE_STORAGE_UNSAFE");
  if (::unlink(target.c_str()) != 0) return base::fail("UPDATE_CACHE_CLEANUP_FAILED");
  return {};
}

// Stores the signed form, not the verified `Release`, because load_cached_release needs it to
// prove the manifest again.
base::Result<void> write_cached_release(const fs::path& path, const SignedRelease& signed_release) {
  if (!platform::write_file_atomic(path, base::json::write_json_compact(signed_release)))
    return base::fail("UPDATE_JOURNAL_FAILED");
  return {};
}

base::Result<void> initialize_updater(const InstallationPaths& paths) {
  if (::geteuid() != 0) return base::fail("UPDATE_ADMIN_REQUIRED");
  // Nothing is created before the root and installation tests have passed, and the state directory
  // must exist before its "tmp" folder.
  KORVEL_TRY(check_supported_installation(paths.server_executable, paths.data_directory,
                                          paths.server_executable, paths.data_directory));
  KORVEL_TRY(ensure_storage_directory(paths.state_directory));
  KORVEL_TRY(ensure_private_directory(paths.state_directory / "tmp"));
  struct stat info {};
  if (::stat(paths.data_directory.c_str(), &info) != 0)
    return base::fail("UPDATE_DATA_DIRECTORY_UNAVAILABLE");
  const Config config{paths.server_executable.string(), paths.data_directory.string(),
                      static_cast<std::uint32_t>(info.st_uid),
                      static_cast<std::uint32_t>(info.st_gid)};
  // Written last, so a failure in an earlier step leaves an existing config.json as it was.
  if (!platform::write_file_atomic(paths.state_directory / "config.json", serialize_config(config)))
    return base::fail("UPDATE_JOURNAL_FAILED");
  return {};
}

}  // namespace korvel::updater

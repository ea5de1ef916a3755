/*
 * Settles a component move that stopped part-way, working from the journal left in the data
 * directory. recover_component_migration validates the journal, then compares its id with the
 * transaction in the stored layout: a match means the move took effect and the old copies go,
 * otherwise the published copies go. The staging folder follows and the journal is deleted last,
 * so a run that stops early can be repeated. For that reason the helpers accept files and folders
 * that are already gone.
 */
#include "korvel/server/component_storage/migration_recovery.hpp"

#include <unistd.h>

#include "korvel/platform/crash_point.hpp"
#include "korvel/platform/file_metadata.hpp"
#include "korvel/platform/files.hpp"
#include "korvel/server/component_storage/folder_listing.hpp"
#include "korvel/server/component_storage/locations.hpp"
#include "korvel/server/component_storage/records_file.hpp"
#include "korvel/server/component_storage/relocation.hpp"
#include "korvel/server/storage/record_files.hpp"
#include "korvel/server/storage/resolve_inside.hpp"

namespace korvel::server::component_storage {
namespace {

namespace fs = std::filesystem;

// Any failed lookup counts as absent. Links are followed, so a link whose target is gone is absent
// too.
bool present(const fs::path& path) {
  return platform::file_metadata(path, /*follow=*/true).has_value();
}

// Looks at the link itself, so a dangling link still counts as present and is not skipped during
// deletion.
bool present_unfollowed(const fs::path& path) {
  return platform::file_metadata(path, /*follow=*/false).has_value();
}

// A file that is already gone counts as success, which lets a repeated recovery pass over its own
// earlier deletions. The caller picks the error mapping.
base::Result<void> unlink_file(const fs::path& path, base::Error (*map)(const platform::IoError&)) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(map(platform::IoError::last()));
  return {};
}

// An owned folder's sub-folders first, then its marker, then the folder: a kill in between
// never leaves a folder that holds files but no marker.
base::Result<void> remove_owned_folder(const fs::path& folder) {
  const std::vector<FolderEntry> entries =
      KORVEL_TRY_MAP(list_folder(folder), storage::storage_error);
  // The whole listing is checked before the first removal, so a stray file or link leaves the
  // folder and its marker as they were.
  for (const FolderEntry& entry : entries) {
    if (entry.name == migration_owner_file) continue;
    if (entry.type != FolderEntry::Type::folder)
      return base::fail("COMPONENT_UNMANAGED_FILES", 409);
  }
  for (const FolderEntry& entry : entries)
    if (entry.name != migration_owner_file) KORVEL_TRY(remove_empty_tree(folder / entry.name));
  KORVEL_TRY(unlink_file(folder / migration_owner_file, &component_storage_io_error));
  // Stopping here leaves an empty folder without a marker, which removed_without_marker accepts on
  // the next run.
  platform::crash_point("marker_deleted");
  return remove_empty_tree(folder);
}

// A marker-less folder: removable as it is when it holds folders only; otherwise the owner
// check fails on the missing marker.
base::Result<bool> removed_without_marker(const fs::path& folder, std::string_view owner) {
  // False means a marker exists and the caller must still check whose it is; true means the folder
  // is gone.
  if (present(folder / migration_owner_file)) return false;
  if (!KORVEL_TRY(holds_only_folders(folder))) {
    KORVEL_TRY(check_migration_owner(folder, owner));
    return base::fail("STORAGE_UNAVAILABLE", 500);  // not reached: the marker is missing
  }
  KORVEL_TRY(remove_empty_tree(folder));
  return true;
}

// Size and hash must both match the journal. remove_component_copy uses this for component files
// as well as finish_move for caches.
base::Result<void> check_cache(const fs::path& folder, const File& file) {
  const fs::path path = KORVEL_TRY(storage::resolve_inside(folder, file.path));
  const FileDigest digest = KORVEL_TRY(file_digest(path));
  if (digest.bytes != file.bytes || digest.sha256 != file.sha256)
    return base::fail("INTEGRITY_FAILED", 400);
  return {};
}

// Every new copy of every entry is verified before the first old file is deleted, so a damaged new
// copy ends the run while the old files still exist.
base::Result<void> finish_move(const Journal& journal) {
  for (const Entry& entry : journal.entries)
    KORVEL_TRY(verify_component_files(fs::path(journal.next.root) / entry.key, entry.files));
  for (const Entry& entry : journal.entries) {
    // No owner is given, so no marker is required here; instead each file still present must match
    // its recorded digest before any is deleted.
    KORVEL_TRY(remove_component_copy(entry.source, entry.files, std::nullopt, true));
    for (const auto& [folder, file] : entry.caches) {
      const fs::path path = fs::path(folder) / file.path;
      // A cache file that is missing may have been deleted by an earlier run, so it is not an
      // error.
      if (!present(path)) continue;
      KORVEL_TRY(check_cache(folder, file));
      KORVEL_TRY(unlink_file(path, &storage::storage_error));
      platform::crash_point("deleted");
    }
    const fs::path published = fs::path(journal.next.root) / entry.key;
    // The published copy stays and loses just its marker, once that marker is shown to hold this
    // journal's id. An absent marker is skipped so the step can be repeated.
    if (present(published / migration_owner_file)) {
      KORVEL_TRY(check_migration_owner(published, journal.id));
      KORVEL_TRY(unlink_file(published / migration_owner_file, &storage::storage_error));
      platform::crash_point("marker_deleted");
    }
  }
  return {};
}

// The layout does not name this move, so the old locations remain in use and are not touched here.
// Published copies must carry the journal's id, unless they hold nothing but folders.
base::Result<void> undo_move(const Journal& journal) {
  for (const Entry& entry : journal.entries) {
    const fs::path published = fs::path(journal.next.root) / entry.key;
    if (present(published))
      KORVEL_TRY(remove_component_copy(published, entry.files, journal.id, true));
  }
  return {};
}

base::Result<void> remove_staging(const Journal& journal, const fs::path& staging) {
  if (!present(staging)) return {};
  KORVEL_TRY(resolve_component_location(staging));
  if (KORVEL_TRY(removed_without_marker(staging, journal.id))) return {};
  KORVEL_TRY(check_migration_owner(staging, journal.id));
  for (const Entry& entry : journal.entries) {
    const fs::path staged = staging / entry.key;
    // Verification is off because a staged file that was only partly written would fail its digest
    // and block the cleanup.
    if (present(staged)) KORVEL_TRY(remove_component_copy(staged, entry.files, journal.id, false));
  }
  return remove_owned_folder(staging);
}

}  // namespace

// Without a recovery the object holds "recovered" alone; "committed" appears only when a journal
// was settled.
base::json::JsonValue recovery_to_value(const std::optional<MigrationRecovery>& recovery) {
  base::json::JsonValue value = base::json::JsonValue::object();
  value["recovered"] = true;
  if (recovery) value["committed"] = recovery->committed;
  return value;
}

// Deletes the listed files, then the folders they leave empty. A missing folder is success. Files
// that are not listed are never deleted: they make the final folder removal fail with
// COMPONENT_UNMANAGED_FILES.
base::Result<void> remove_component_copy(const fs::path& folder, std::span<const File> files,
                                         std::optional<std::string_view> owner, bool verify) {
  if (!present(folder)) return {};
  KORVEL_TRY(resolve_component_location(folder));
  if (owner) {
    if (KORVEL_TRY(removed_without_marker(folder, *owner))) return {};
    KORVEL_TRY(check_migration_owner(folder, *owner));
  }
  if (verify) {
    // This is a separate pass so that one mismatch stops the call before anything is deleted.
    // Missing files are skipped, since an earlier run may have removed them.
    for (const File& file : files) {
      const fs::path path = folder / file.path;
      if (!present(path)) continue;
      KORVEL_TRY(check_cache(folder, file));
    }
  }
  for (const File& file : files) {
    const fs::path path = folder / file.path;
    if (!present_unfollowed(path)) continue;
    const fs::path resolved = KORVEL_TRY(storage::resolve_inside(folder, file.path));
    KORVEL_TRY(unlink_file(resolved, &component_storage_io_error));
    platform::crash_point("deleted");
  }
  if (owner) return remove_owned_folder(folder);
  return remove_empty_tree(folder);
}

// Returns an empty optional when there is no journal, meaning there was nothing to settle.
base::Result<std::optional<MigrationRecovery>> recover_component_migration(
    const StorageRecord& record) {
  auto bytes =
      KORVEL_TRY(storage::read_record_bytes(record.data_directory(), migration_journal_file));
  if (!bytes) return std::optional<MigrationRecovery>();
  auto journal = parse_migration_journal_json(*bytes);
  if (!journal) return std::unexpected(storage::storage_corrupt_error());
  const fs::path staging = KORVEL_TRY(validate_migration_journal(record, *journal));
  const Layout layout = KORVEL_TRY(record.layout());
  // A layout with no transaction compares unequal, so it leads to the undo branch.
  const bool committed = layout.transaction == journal->id;
  if (committed) {
    // The layout naming the move is the commit record: make sure it is on disk before the
    // old copies go, or a power loss could bring back a layout naming deleted folders.
    KORVEL_TRY_MAP(platform::sync_directory(record.data_directory()), storage::storage_error);
    KORVEL_TRY(finish_move(*journal));
  } else {
    KORVEL_TRY(undo_move(*journal));
  }
  KORVEL_TRY(remove_staging(*journal, staging));
  // Any failure above returns before this line, so the journal survives and the next call starts
  // over from it.
  KORVEL_TRY(
      unlink_file(record.data_directory() / migration_journal_file, &storage::storage_error));
  return MigrationRecovery{.recovered = true, .committed = committed};
}

}  // namespace korvel::server::component_storage

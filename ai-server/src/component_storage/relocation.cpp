/*
 * Supplies the steps that moving components and recovering a move rely on: validating a journal
 * against the stored record, writing and checking owner markers, syncing and removing folder
 * trees, and hashing files. Recovery calls validate_migration_journal before it deletes anything,
 * because the paths it then works on come from the journal. The tree functions list each folder
 * themselves and treat anything other than a plain folder according to their own rule.
 */
#include "korvel/server/component_storage/relocation.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <memory>
#include <vector>

#include "korvel/base/crypto/digest.hpp"
#include "korvel/base/unique_fd.hpp"
#include "korvel/base/uuid.hpp"
#include "korvel/core/component_path.hpp"
#include "korvel/platform/fd_io.hpp"
#include "korvel/platform/file_metadata.hpp"
#include "korvel/server/component_storage/folder_listing.hpp"
#include "korvel/server/component_storage/locations.hpp"
#include "korvel/server/storage/record_files.hpp"
#include "korvel/server/storage/resolve_inside.hpp"

namespace korvel::server::component_storage {
namespace {

namespace fs = std::filesystem;

std::unexpected<base::Error> corrupt() {
  return base::fail("COMPONENT_STORAGE_CORRUPT", 400);
}

// Both sides are tidied first, so the comparison is of path text and does not touch the disk.
bool same_path(const fs::path& a, const fs::path& b) {
  return tidy_path(a) == tidy_path(b);
}

// A component without a location of its own lived under the previous root, so with root "/old" and
// no entry for the key the result is "/old".
std::string previous_location(const Layout& previous, const std::string& key) {
  const auto found = previous.locations.find(key);
  return found != previous.locations.end() ? found->second : previous.root;
}

base::Error storage_failure(const platform::IoError& error) {
  return storage::storage_error(error);
}

}  // namespace

// The "cleanup_pending" key is left out when the result has no value for it.
base::json::JsonValue storage_result_to_value(const StorageResult& result) {
  base::json::JsonValue value = base::json::JsonValue::object();
  value["changed"] = result.changed;
  value["moved"] = result.moved;
  if (result.cleanup_pending) value["cleanup_pending"] = *result.cleanup_pending;
  return value;
}

// Permission and space errors get their own codes, and everything else takes the general storage
// mapping.
base::Error component_storage_io_error(const platform::IoError& error) {
  if (error.kind == platform::IoErrorKind::os) {
    if (error.number == EACCES || error.number == EPERM)
      return {"COMPONENT_STORAGE_PERMISSION_DENIED", 400};
    if (error.number == ENOSPC) return {"COMPONENT_STORAGE_SPACE_REQUIRED", 400};
  }
  return storage::storage_error(error);
}

// Ties every path in the journal to the record or to the journal's previous layout, and returns
// the staging folder below the new root. A failed check means nothing in the journal may be acted
// on.
base::Result<fs::path> validate_migration_journal(const StorageRecord& record,
                                                  const Journal& journal) {
  // The id becomes part of the staging folder's name, so it has to be a UUID and cannot carry
  // separators.
  if (!base::parse_uuid_text(journal.id)) return corrupt();
  if (journal.next.transaction != journal.id) return corrupt();
  // The move raises the revision by exactly one, for example 7 to 8. The maximum is refused first
  // because adding one would wrap to 0.
  if (journal.previous.revision == std::numeric_limits<std::uint64_t>::max() ||
      journal.next.revision != journal.previous.revision + 1)
    return corrupt();
  KORVEL_TRY(canonical_component_location(journal.next.root));
  std::optional<fs::path> data_downloads;
  for (const Entry& entry : journal.entries) {
    KORVEL_TRY(check_relative_component_path(entry.key));
    // With a previous location of "/old" and the key "a/b", the only source accepted is
    // "/old/a/b".
    if (!same_path(entry.source,
                   fs::path(previous_location(journal.previous, entry.key)) / entry.key))
      return corrupt();
    for (const File& file : entry.files)
      if (!core::check_path_component(file.path) || file.sha256.size() != 64) return corrupt();
    KORVEL_TRY(resolve_component_location(entry.source));
    for (const auto& [folder, file] : entry.caches) {
      // Resolved at most once, and only if some entry lists a cache.
      if (!data_downloads) {
        const fs::path data =
            KORVEL_TRY_MAP(platform::canonical_path(record.data_directory()), storage_failure);
        data_downloads = data / "downloads";
      }
      // A cache may sit in one of two folders: "downloads" in the data directory, or "downloads"
      // beside the component's previous location.
      const fs::path own = fs::path(previous_location(journal.previous, entry.key)) / "downloads";
      if (!same_path(folder, *data_downloads) && !same_path(folder, own)) return corrupt();
      // Cache files lie directly in their folder, so a slash is refused. A SHA-256 digest in hex
      // has 64 characters; only the length is tested here.
      if (!core::check_path_component(file.path) || file.path.find('/') != std::string::npos ||
          file.sha256.size() != 64)
        return corrupt();
    }
  }
  return fs::path(journal.next.root) / (std::string(staging_prefix) + journal.id);
}

// O_EXCL makes the call fail if a marker already exists, so one move cannot take over a folder
// marked by another. The sync puts the id on disk before success is reported.
base::Result<void> write_migration_owner(const fs::path& folder, std::string_view id) {
  const fs::path marker = folder / migration_owner_file;
  base::UniqueFd fd(platform::retry_interrupted([&] {
    return ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  }));
  if (!fd) return std::unexpected(storage_failure(platform::IoError::last()));
  KORVEL_TRY_MAP(platform::write_all(fd.get(), id), storage_failure);
  if (platform::retry_interrupted([&] { return ::fsync(fd.get()); }) != 0)
    return std::unexpected(storage_failure(platform::IoError::last()));
  return {};
}

base::Result<void> check_migration_owner(const fs::path& folder, std::string_view id) {
  const fs::path marker = KORVEL_TRY(storage::resolve_inside(folder, migration_owner_file));
  // A marker is 36 bytes; reading a little more is enough to tell any other content apart.
  const std::string content =
      KORVEL_TRY_MAP(platform::read_file_up_to(marker, id.size() + 1, O_NOFOLLOW), storage_failure);
  // The match is exact: a shorter, longer or different marker means the folder belongs to
  // something else.
  if (content != id) return base::fail("COMPONENT_MIGRATION_OWNERSHIP", 400);
  return {};
}

// Syncs sub-folders before the folder that holds them. Only directory entries are flushed; file
// contents are not synced here. A link anywhere in the tree fails the call.
base::Result<void> sync_directory_tree(const fs::path& folder) {
  const std::vector<FolderEntry> entries = KORVEL_TRY_MAP(list_folder(folder), storage_failure);
  for (const FolderEntry& entry : entries) {
    if (entry.type == FolderEntry::Type::folder) {
      KORVEL_TRY(sync_directory_tree(folder / entry.name));
    } else if (entry.type == FolderEntry::Type::link) {
      return invalid_component_location();
    }
  }
  base::UniqueFd fd(platform::retry_interrupted(
      [&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW); }));
  if (!fd) return std::unexpected(storage_failure(platform::IoError::last()));
  if (platform::retry_interrupted([&] { return ::fsync(fd.get()); }) != 0)
    return std::unexpected(storage_failure(platform::IoError::last()));
  return {};
}

// An empty folder counts as true, and a single file or link at any depth makes the answer false.
base::Result<bool> holds_only_folders(const fs::path& folder) {
  const std::vector<FolderEntry> entries = KORVEL_TRY_MAP(list_folder(folder), storage_failure);
  for (const FolderEntry& entry : entries) {
    if (entry.type != FolderEntry::Type::folder) return false;
    if (!KORVEL_TRY(holds_only_folders(folder / entry.name))) return false;
  }
  return true;
}

// Removes a tree that contains nothing but folders, deepest first because rmdir needs an empty
// folder.
base::Result<void> remove_empty_tree(const fs::path& folder) {
  KORVEL_TRY(resolve_component_location(folder));
  const std::vector<FolderEntry> entries = KORVEL_TRY_MAP(list_folder(folder), storage_failure);
  // Each level is checked in full before its sub-folders go. A file deeper down can still stop the
  // call after sibling folders were removed.
  for (const FolderEntry& entry : entries)
    if (entry.type != FolderEntry::Type::folder)
      return base::fail("COMPONENT_UNMANAGED_FILES", 409);
  for (const FolderEntry& entry : entries)
    KORVEL_TRY(remove_empty_tree(folder / entry.name));
  if (::rmdir(folder.c_str()) != 0)
    return std::unexpected(component_storage_io_error(platform::IoError::last()));
  return {};
}

// Reads in blocks of 1 MiB, so memory use does not grow with the file. O_NOFOLLOW refuses a link
// as the last part of the path.
base::Result<FileDigest> file_digest(const fs::path& path) {
  base::UniqueFd fd(platform::retry_interrupted(
      [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); }));
  if (!fd) return std::unexpected(component_storage_io_error(platform::IoError::last()));
  base::crypto::Sha256Hasher hasher;
  std::vector<char> buffer(1 << 20);
  FileDigest digest;
  for (;;) {
    const ssize_t got =
        platform::retry_interrupted([&] { return ::read(fd.get(), buffer.data(), buffer.size()); });
    if (got < 0) return std::unexpected(component_storage_io_error(platform::IoError::last()));
    if (got == 0) break;
    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    // Bytes actually read are counted, so the size and the hash describe the same content.
    digest.bytes += static_cast<std::uint64_t>(got);
  }
  digest.sha256 = hasher.finish_hex();
  return digest;
}

// A missing file is an error here, unlike in the deletion code, because each listed file must
// exist with the recorded size and hash. Extra files in the folder are not noticed.
base::Result<void> verify_component_files(const fs::path& folder, std::span<const File> files) {
  for (const File& file : files) {
    const fs::path path = KORVEL_TRY(storage::resolve_inside(folder, file.path));
    const FileDigest digest = KORVEL_TRY(file_digest(path));
    if (digest.bytes != file.bytes || digest.sha256 != file.sha256)
      return base::fail("INTEGRITY_FAILED", 400);
  }
  return {};
}

}  // namespace korvel::server::component_storage

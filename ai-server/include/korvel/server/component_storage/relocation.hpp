// What a move of installed components to another storage root and its recovery share: the
// checks of a relocation journal, the ownership markers that name the move in every folder
// it creates, and the file operations on staged copies and folders.
//
// Names on disk: the staging folder ".korvel-migration-<id>" in the new root (0700), and in it
// and in every staged component folder the marker ".korvel-migration-owner" holding the
// move's id (36 bytes, no line end); the component's marker travels with its folder when the
// folder is renamed into place.
//
// Free functions without state; they block on the file system and may run on several
// blocking threads at once. Only `validate_migration_journal` reads the storage record (its
// read lock, briefly).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "korvel/base/error.hpp"
#include "korvel/base/json.hpp"
#include "korvel/platform/io_error.hpp"
#include "korvel/server/component_storage/records.hpp"
#include "korvel/server/component_storage/storage_record.hpp"

namespace korvel::server::component_storage {

inline constexpr std::string_view migration_owner_file = ".korvel-migration-owner";
inline constexpr std::string_view staging_prefix = ".korvel-migration-";

// The outcome of a storage change: `cleanup_pending` only after a move, true when the move is
// complete but the old copies are not all gone yet (the journal stays for recovery).
struct StorageResult {
  bool changed = true;
  bool moved = false;
  std::optional<bool> cleanup_pending;

  friend bool operator==(const StorageResult&, const StorageResult&) = default;
};
base::json::JsonValue storage_result_to_value(const StorageResult& result);

// Size and lower-case SHA-256 of a file's content.
struct FileDigest {
  std::uint64_t bytes = 0;
  std::string sha256;
};

// Checks a journal before it is written and after it is read; gives its staging folder.
// "COMPONENT_STORAGE_CORRUPT" 400 for an id that is no UUID, a `next` that does not name the
// id or whose revision is not `previous` + 1, an entry whose source is not the key's previous
// location, a file path or cache name that is not a safe relative path, a digest text that is
// not 64 characters; the location errors of a bad key, root or source.
base::Result<std::filesystem::path> validate_migration_journal(const StorageRecord& record,
                                                               const Journal& journal);

// Creates folder/.korvel-migration-owner (it must not exist) holding `id`, flushed.
base::Result<void> write_migration_owner(const std::filesystem::path& folder, std::string_view id);
// Succeeds when the folder's marker holds exactly `id`; "COMPONENT_MIGRATION_OWNERSHIP" 400
// when it holds anything else; a missing or unreadable marker is a storage error.
base::Result<void> check_migration_owner(const std::filesystem::path& folder, std::string_view id);
// Flushes every folder of the tree, deepest first; "INVALID_COMPONENT_LOCATION" 400 for a
// symbolic link in it.
base::Result<void> sync_directory_tree(const std::filesystem::path& folder);
// Removes a tree that holds folders only; "COMPONENT_UNMANAGED_FILES" 409 (nothing removed
// from the folder holding it) when anything else is in it.
base::Result<void> remove_empty_tree(const std::filesystem::path& folder);
// Whether the tree holds nothing but folders (none for a failure to look).
base::Result<bool> holds_only_folders(const std::filesystem::path& folder);
base::Result<FileDigest> file_digest(const std::filesystem::path& path);
// Each file under `folder` has the journal's size and digest, else "INTEGRITY_FAILED" 400.
base::Result<void> verify_component_files(const std::filesystem::path& folder,
                                          std::span<const File> files);

// A failure of the move's own file work: permission refused and a full device get codes of
// their own (400), the rest goes through `storage_error`.
base::Error component_storage_io_error(const platform::IoError& error);

}  // namespace korvel::server::component_storage

// The server's folders as an administrator's browser sees them: the rule every folder shown
// or created must pass (`validate_component_location`), one folder's entry as the replies
// write it (`list_folder_entries`), the rule for a new folder's name and the codes a
// file-system failure is answered with.
//
// Synchronous and stateless beyond the storage record they read (under its read lock); the
// functions that touch the file system block, so callers run them on the blocking pool. Any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "korvel/base/error.hpp"
#include "korvel/base/json.hpp"
#include "korvel/platform/io_error.hpp"
#include "korvel/platform/private_dir.hpp"
#include "korvel/server/component_storage/storage_record.hpp"

namespace korvel::server::server_folders {

// The canonical form of an absolute folder path that is at most 4096 bytes, holds no control
// character, passes `resolve_component_location` (no ".." step, no link on the way), exists,
// and passes `check_location_outside_storage_folders` (not in /proc, /sys, /dev or /run, not
// in the server's own storage folders; a folder elsewhere below the data directory may be
// shown, but never selected or created in). "INVALID_COMPONENT_LOCATION" 400 for the rules; a
// missing folder gives "SERVER_FOLDER_CHANGED" 409 and other failures of the canonicalisation go
// through `server_folder_error`.
base::Result<std::filesystem::path> validate_component_location(
    const component_storage::StorageRecord& storage, std::string_view text);

// A folder to create in, opened from "/" one level at a time without following a link, and
// where it really is. The text rules and the link walk of `validate_component_location`, then
// its folder rules for that canonical path, so a link swapped in after the walk is refused
// ("INVALID_COMPONENT_LOCATION" 400) instead of followed. "SERVER_FOLDER_CHANGED" 409 for a
// folder that is missing or no folder; other failures through `server_folder_error`.
struct OpenedFolder {
  platform::SafeDirectory directory;
  std::filesystem::path canonical;
};
base::Result<OpenedFolder> open_component_location(const component_storage::StorageRecord& storage,
                                                   std::string_view text);

// {"path", "name", "can_select", "writable"} of a canonical path: its display form, its last
// component ("/" for the root), whether it may become a storage root (not "/", passing
// `check_location_outside_data_folders`) and "unknown", since browsing never tests for writing.
base::json::JsonValue list_folder_entries(const component_storage::StorageRecord& storage,
                                          const std::filesystem::path& canonical);

// A name for a new folder: not empty once Unicode white space is trimmed, not made only of
// characters that are drawn as nothing (`is_invisible_text`), not beginning (after white
// space) with a bidirectional control, at most 255 bytes, no control character, "/" or "\",
// and neither "." nor "..".
bool is_valid_folder_name(std::string_view name);

// "SERVER_FOLDER_CHANGED" 409 for a missing entry, "SERVER_FOLDER_EXISTS" 409 for a taken
// name, "SERVER_FOLDER_PERMISSION_DENIED" 400 for refused access and
// "SERVER_FOLDER_UNAVAILABLE" 400 for every other failure.
base::Error server_folder_error(const platform::IoError& error);

}  // namespace korvel::server::server_folders

// The server's folders as an administrator's browser sees them: the rule every folder shown
// or created must pass (`validate_component_location`), one folder's entry as the replies
// write it (`list_folder_entries`), the rule for a new folder's name and the codes a
// file-system failure is answered with.
//
// Synchronous and stateless beyond the application state they read (the storage record under
// its read lock); the functions that touch the file system block, so callers run them on the
// blocking pool. Any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "korvel/base/error.hpp"
#include "korvel/base/json.hpp"
#include "korvel/platform/io_error.hpp"
#include "korvel/server/state/app_state.hpp"

namespace korvel::server::server_folders {

// The canonical form of an absolute folder path that is at most 4096 bytes, holds no control
// character, passes `resolve_component_location` (no ".." step, no link on the way), exists,
// lies outside /proc, /sys, /dev and /run (whole components) and outside the server's data
// and storage folders. "INVALID_COMPONENT_LOCATION" 400 for the rules; a missing folder gives
// "SERVER_FOLDER_CHANGED" 409 and other failures of the canonicalisation go through
// `server_folder_error`.
base::Result<std::filesystem::path> validate_component_location(const state::AppState& state,
                                                                std::string_view text);

// {"path", "name", "can_select", "writable"} of a canonical path: its display form, its last
// component ("/" for the root), whether it may become a storage root (not "/", outside the
// data folders) and "unknown", since browsing never tests for writing.
base::json::JsonValue list_folder_entries(const state::AppState& state,
                                          const std::filesystem::path& canonical);

// A name for a new folder: not empty once Unicode white space is trimmed, at most 255
// bytes, no control character, "/" or "\", and neither "." nor "..".
bool is_valid_folder_name(std::string_view name);

// "SERVER_FOLDER_CHANGED" 409 for a missing entry, "SERVER_FOLDER_EXISTS" 409 for a taken
// name, "SERVER_FOLDER_PERMISSION_DENIED" 400 for refused access and
// "SERVER_FOLDER_UNAVAILABLE" 400 for every other failure.
base::Error server_folder_error(const platform::IoError& error);

}  // namespace korvel::server::server_folders

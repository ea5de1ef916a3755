// The snapshot of the server's common settings files taken before an update installs a
// package, and its exact restore: files that existed get their content, owner and mode back,
// files that did not exist are removed. The snapshot folder holds "snapshot.json" (six
// `Entry` records by position) and one copy "0".."5" per existing file; the program-file
// backup of the same transaction uses other names in the same folder.
//
// Files are opened without following a link (a regular file with one link) and read through
// that one descriptor, at most 4 MiB + 1 bytes; contents are never parsed. Every write goes
// through a flushed temporary file and a rename. A failure returns at once: a snapshot then
// has no "snapshot.json"; a restore leaves the entries before it restored and may be run
// again.
//
// No lock is taken: callers run these while nothing else writes the files (the server is
// stopped). Stateless and blocking; any thread. Failures are the updater's code texts named
// at each function.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "korvel/base/error.hpp"

namespace korvel::updater {

inline constexpr std::size_t kSettingsFileLimit = 4'194'304;

// The common settings files by position, relative to the data directory; the position is
// part of the snapshot format.
inline constexpr std::array<std::string_view, 6> kCommonSettingsFiles{
    "settings.json",  "security.json", "profiles.json",
    "tls/state.json", "tls/cert.pem",  "tls/key.pem"};

// The codes of ensure_private_directory for the snapshot folder; UPDATE_BACKUP_UNSAFE,
// UPDATE_BACKUP_TOO_LARGE, UPDATE_BACKUP_FAILED.
base::Result<void> snapshot_common_settings(const std::filesystem::path& data_directory,
                                            const std::filesystem::path& snapshot);

// UPDATE_BACKUP_UNSAFE, UPDATE_BACKUP_MISSING, UPDATE_BACKUP_INVALID (nothing changed when
// "snapshot.json" is bad; a copy that fails its hash stops before its target),
// UPDATE_RESTORE_FAILED.
base::Result<void> restore_common_settings(const std::filesystem::path& data_directory,
                                           const std::filesystem::path& snapshot);

}  // namespace korvel::updater

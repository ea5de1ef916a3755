// The installed programs beside the server: the check that the installation folder holds the
// three programs of `bundle.json` unaltered and of the expected version, and the backup of the
// four program files (the three programs and `bundle.json`) with its index `chat.json`, which
// rollback, recovery and the package scripts' restore modes put back.
//
// A backup folder holds "chat.json" and one copy "chat-<position>" per existing file; the
// settings snapshot of the same transaction uses other names in the same folder. Every file
// is read through one descriptor opened without following a link (a regular file with one
// link), at most the limit + 1 bytes; every write goes through a flushed temporary file and a
// rename, so each program file is always the old or the new one. A failure returns at once:
// files restored before it stay restored, later ones untouched, and the restore may be run
// again.
//
// No lock is taken: callers hold the chat locks and have stopped the server. Stateless and
// blocking; any thread. Failures are the updater's code texts named at each function.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "korvel/base/error.hpp"

namespace korvel::updater {

// The largest program file of the backup format: 100 MiB.
inline constexpr std::size_t kProgramFileLimit = 104'857'600;

// The limit the backup and restore apply: kProgramFileLimit, except in sanitizer builds,
// whose server is larger than that even stripped (the checks' own data), so that the update
// tests can back it up.
std::size_t program_file_limit();

// The program files by position: the position is part of the backup format.
inline constexpr std::array<std::string_view, 4> kProgramFiles{
    "korvel-ai-chat", "bundle.json", "korvel-ai-server", "korvel-ai-updater"};

// The four file names of the installation folder's backup, in position order.
std::array<std::string_view, 4> program_backup_list(const std::filesystem::path& installation);

// SHA-256 of the file as 64 lower-case hexadecimal digits: UPDATE_BUNDLE_INCOMPLETE when it
// cannot be opened safely (missing, a link, not a regular file, hard-linked),
// UPDATE_BUNDLE_INVALID when reading fails.
base::Result<std::string> hash_component_file(const std::filesystem::path& path);

// Whether `bundle.json` of the folder names `expected_version` and the three programs with
// their hashes: UPDATE_BUNDLE_MISSING, UPDATE_BUNDLE_INVALID, UPDATE_BUNDLE_INCOMPATIBLE,
// UPDATE_BUNDLE_INCOMPLETE. The first failing check decides.
base::Result<void> verify_installed_bundle(const std::filesystem::path& installation,
                                           std::string_view expected_version);

// Copies the four program files with owner, mode and hash into `backup` (made 0700 when
// missing); a missing file is recorded as null. UPDATE_BACKUP_UNSAFE, UPDATE_BACKUP_FAILED,
// UPDATE_BACKUP_TOO_LARGE; on failure no "chat.json" is written.
base::Result<void> backup_program_files(const std::filesystem::path& installation,
                                        const std::filesystem::path& backup,
                                        std::size_t limit = program_file_limit());

// Puts the backup back: each copy proved against its hash before its file is replaced, files
// recorded as null removed. UPDATE_BACKUP_INVALID (nothing changed when "chat.json" is bad),
// UPDATE_BACKUP_UNSAFE, UPDATE_RESTORE_FAILED, and hash_component_file's codes for the check
// after each write.
base::Result<void> restore_program_files(const std::filesystem::path& installation,
                                         const std::filesystem::path& backup,
                                         std::size_t limit = program_file_limit());

}  // namespace korvel::updater

// The file access through which root reads, replaces and removes files in folders that other
// users could try to influence: the updater's state directory, the server's data directory
// and the installation folder. Folders are opened with platform::open_directory_safely (no
// link followed anywhere on the way); files are opened, replaced and removed relative to such
// a folder's descriptor by one name, which must not be empty, "." or "..", nor hold "/" or
// "\". Every descriptor is close-on-exec, so no child (dpkg's scripts run as root) inherits
// one.
//
// Failures are platform::IoError: a fixed code text (kind other; the codes below), the errno
// of the failing call, or invalid_input for a NUL byte; the `check_*` functions answer codes.
// Stateless and blocking; any thread, one user of a SafeDirectory at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "korvel/base/error.hpp"
#include "korvel/base/unique_fd.hpp"
#include "korvel/platform/io_error.hpp"
#include "korvel/platform/private_dir.hpp"

namespace korvel::updater {

inline constexpr std::string_view kSupportedDataDirectory = "/var/lib/korvel-ai-server";
inline constexpr std::string_view kSupportedServerExecutable =
    "/usr/lib/korvel-ai-server/korvel-ai-server";

// Whether `name` may name an entry of a folder.
bool is_safe_entry_name(std::string_view name);

// The folder `name` inside `directory`, not through a link: UPDATE_DIRECTORY_UNSAFE for a bad
// name, the system error of the open otherwise.
platform::IoResult<platform::SafeDirectory> open_subdirectory_in_directory(
    const platform::SafeDirectory& directory, std::string_view name);

// The regular file `name` with exactly one link, opened read-only without following a link
// and without blocking on a FIFO: UPDATE_FILE_UNSAFE for a bad name or anything but a regular
// file, UPDATE_FILE_LINKED for more links, the system error of the open (ELOOP for a link,
// ENOENT for none).
platform::IoResult<base::UniqueFd> open_file_in_directory(const platform::SafeDirectory& directory,
                                                          std::string_view name);

// Unlinks the file `name`; one already gone counts as removed. UPDATE_FILE_UNSAFE for a bad
// name.
platform::IoResult<void> remove_file_in_directory(const platform::SafeDirectory& directory,
                                                  std::string_view name);

// Replaces `name` with `bytes` in one step: a new ".update-<uuid>" file (0600, exclusive, no
// link followed) is written, given `uid`:`gid` and `mode & 0777`, flushed, renamed over the
// target, and the folder flushed. A failure leaves the old file and removes the temporary
// one. UPDATE_FILE_UNSAFE for a bad name; the system error of the failing step otherwise.
platform::IoResult<void> write_file_atomically_in_directory(
    const platform::SafeDirectory& directory, std::string_view name, std::string_view bytes,
    std::uint32_t uid, std::uint32_t gid, std::uint32_t mode);

// SHA-256 of everything from the descriptor's position to its end, read in 64 KiB blocks, as
// 64 lower-case hexadecimal digits; an interrupted read is retried, other read errors keep
// their errno.
platform::IoResult<std::string> hash_fd_sha256(int fd);

// A file or folder that must be root's alone: UPDATER_NOT_INSTALLED when it cannot be looked
// at, UPDATE_STORAGE_UNSAFE for a link, another owner or any group or other permission bit.
base::Result<void> check_root_private_path(const std::filesystem::path& path);

// The updater's root-owned storage folder: made alone (0700) inside its existing parent,
// opened without links, then check_root_private_path. UPDATE_STORAGE_UNSAFE when the parent
// or the folder cannot be opened safely; UPDATE_STORAGE_UNAVAILABLE when it cannot be made.
base::Result<void> ensure_storage_directory(const std::filesystem::path& path);

// Whether the configured server is the supported installation: the data directory is the
// supported one (UPDATE_DATA_DIRECTORY_UNSUPPORTED); the executable is a regular file with one
// link, is the supported one, and it and its folder belong to root without group or other
// write permission (UPDATE_INSTALLATION_UNSAFE). The supported paths are the installed
// system's; tests give others.
base::Result<void> check_supported_installation(
    const std::filesystem::path& executable, const std::filesystem::path& data_directory,
    const std::filesystem::path& supported_executable = kSupportedServerExecutable,
    const std::filesystem::path& supported_data_directory = kSupportedDataDirectory);

// The two paths compared component by component (repeated separators as one, a trailing one
// ignored, "." steps dropped, ".." compared as it is); an absolute path never equals a
// relative one.
bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace korvel::updater

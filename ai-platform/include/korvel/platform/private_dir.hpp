// Directories opened without following symbolic links, and the creation of a private
// folder inside one. The component storage opens a parent folder this way and creates its
// new server folders through `make_private_subdir`, so no link swapped in along the path can
// redirect where the folder is made.
//
// A `SafeDirectory` owns its descriptor (closed when it goes). The functions block on the
// file system: call them from a blocking thread. Any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "korvel/base/unique_fd.hpp"
#include "korvel/platform/io_error.hpp"

namespace korvel::platform {

struct SafeDirectory {
  base::UniqueFd fd;
};

inline constexpr std::string_view kDirectoryNameInvalid = "DIRECTORY_NAME_INVALID";
inline constexpr std::string_view kNulByte = "data provided contains a nul byte";

// Opens an absolute directory path component by component, following no symbolic link
// ("Invalid storage path" for a relative path; the system error of the step that failed).
IoResult<SafeDirectory> open_directory_safely(const std::filesystem::path& path);

// The directory `name` (one path component) inside `parent`, opened without following a link:
// a link gives ELOOP or ENOTDIR, anything but a directory ENOTDIR, a missing one ENOENT.
IoResult<SafeDirectory> open_subdirectory_safely(const SafeDirectory& parent,
                                                 std::string_view name);

// Where an open directory is now, as the kernel tracks it: an absolute path without links,
// also after a folder on the way was renamed. ENOENT once the directory was removed.
IoResult<std::filesystem::path> directory_path(const SafeDirectory& directory);

// Creates `name` (one path component) inside `parent` with mode 0700 (less the process's
// file-creation mask) and flushes `parent`, so the new entry survives a crash. Refused before
// anything is made: a name holding "/" or "\", empty, "." or ".." (kind other,
// "DIRECTORY_NAME_INVALID"); a name holding a NUL byte (kind invalid_input). The system
// error otherwise, its errno kept (EEXIST leaves the existing entry as it was); a failed
// flush leaves the new folder in place. The new folder is not opened or changed further.
IoResult<void> make_private_subdir(const SafeDirectory& parent, std::string_view name);

}  // namespace korvel::platform

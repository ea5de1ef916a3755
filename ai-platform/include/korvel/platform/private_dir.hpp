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
#include <vector>

#include "korvel/base/unique_fd.hpp"
#include "korvel/platform/io_error.hpp"

namespace korvel::platform {

struct SafeDirectory {
  base::UniqueFd fd;
};

inline constexpr std::string_view kDirectoryNameInvalid = "DIRECTORY_NAME_INVALID";
inline constexpr std::string_view kNulByte = "data provided contains a nul byte";
// The texts (kind other) of the walk's refusals.
inline constexpr std::string_view kDirectoryRelative = "UPDATE_DIRECTORY_RELATIVE";
inline constexpr std::string_view kDirectoryUnsafe = "UPDATE_DIRECTORY_UNSAFE";

// The existing ancestors of an absolute path, from "/" down to its parent, each opened
// path-only (O_PATH) relative to the one above without following a link, all close-on-exec.
// Repeated separators count as one, a trailing one is ignored and "." steps are dropped; the
// last component is not examined. The walk ends early, successfully, at the first ancestor
// that does not exist. kDirectoryRelative for an empty or relative path; kDirectoryUnsafe for
// "/" alone or a ".." before the last component; the system error where an ancestor is a
// link (ELOOP) or no directory (ENOTDIR); invalid_input for a NUL byte.
IoResult<std::vector<base::UniqueFd>> open_directory_chain(const std::filesystem::path& path);

// An absolute directory path opened read-only, relative to its walked ancestors, following no
// symbolic link anywhere: the refusals of open_directory_chain, then the system error of the
// final open (ENOENT when an ancestor or the directory is missing, ENOTDIR for a file). A last
// component ".." is opened as such.
IoResult<SafeDirectory> open_directory_safely(const std::filesystem::path& path);

// "/" itself, which open_directory_safely refuses: it has no parent to be checked.
IoResult<SafeDirectory> open_root_directory();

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

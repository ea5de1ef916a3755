// Replacement of stored files and creation of private folders.
//
// `write_file_atomic` replaces a file through a flushed temporary sibling in a folder of mode
// 0700, so a reader or a crash sees either the whole old or the whole new content. The other
// operations are the small folder and rename steps that the same callers need. Paths are byte
// strings as the system takes them (relative ones against the working directory, links
// followed); a path holding a NUL byte fails with an invalid-input error. Every error keeps
// the errno of the call that failed, so a full disk reads as `storage_full()`.
//
// Free functions without state: each runs its system calls on the calling thread and may be
// called from several threads at once (two writes of one target both succeed; the later
// rename wins).
#pragma once

#include <filesystem>
#include <string_view>

#include "korvel/platform/io_error.hpp"

namespace korvel::platform {

// Replaces the file at `path` with exactly `bytes`: the parent folder and missing ancestors
// are created, the parent is set to mode 0700 and the new file has mode 0600. A path without
// a parent ("" or "/") gives kInvalidStoragePath. A failed write leaves no temporary behind.
IoResult<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Renames a file or folder only when `to` does not exist yet (EEXIST otherwise). No fallback
// where the file system lacks the flag (ENOSYS or EINVAL is returned).
IoResult<void> rename_no_replace(const std::filesystem::path& from,
                                 const std::filesystem::path& to);

// Creates the folder and any missing ancestors (mode 0777 less the umask; an existing folder
// is fine), then sets the named folder alone to 0700.
IoResult<void> create_private_dir_all(const std::filesystem::path& path);

// Creates exactly this folder (EEXIST when it exists, ENOENT without its parent), mode 0700.
IoResult<void> create_private_dir(const std::filesystem::path& path);

}  // namespace korvel::platform

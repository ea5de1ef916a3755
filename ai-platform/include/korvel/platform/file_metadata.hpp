// Metadata and canonical-path calls that keep the errno of the failing call, so each caller
// can map "not found", "permission denied" or a full disk its own way. No state; any thread;
// they block on the file system.
#pragma once

#include <sys/stat.h>

#include <filesystem>

#include "korvel/platform/io_error.hpp"

namespace korvel::platform {

// stat(2) (`follow`) or lstat(2) of the path; a path holding a NUL byte is invalid input.
IoResult<struct stat> file_metadata(const std::filesystem::path& path, bool follow);

// realpath(3): every link and parent step resolved; the path must exist.
IoResult<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// The error says the path does not exist (ENOENT).
inline bool is_not_found(const IoError& error) {
  return error.kind == IoErrorKind::os && error.number == ENOENT;
}

}  // namespace korvel::platform

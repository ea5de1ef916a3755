// Folder and path steps shared by the file operations and the instance lock.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/platform/io_error.hpp"

namespace korvel::platform::detail {

// The path as a C string for a system call; a NUL byte inside it is invalid input.
IoResult<const char*> c_path(const std::filesystem::path& path);

// The path less its last component ("" for a bare name, "/" for "/name"); nullopt when it
// has no component at all ("" or slashes only).
std::optional<std::string> parent_of(std::string_view path);

// Creates the folder and missing ancestors with mode 0777 less the umask; an existing
// folder is fine, and so is the empty path (nothing to create). `path` holds no NUL byte.
IoResult<void> create_dirs(const std::string& path);

// chmod by path, retried while interrupted.
IoResult<void> chmod_retrying(const char* path, mode_t mode);

}  // namespace korvel::platform::detail

// Metadata and canonical-path calls of the storage code that keep the errno of the failing
// call, so each caller can map "not found", "permission denied" or a full disk its own way.
// Internal to the server's storage modules; no state, any thread.
#pragma once

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "korvel/platform/io_error.hpp"

namespace korvel::server::storage::detail {

inline bool holds_nul(const std::filesystem::path& path) {
  return path.native().find('\0') != std::string::npos;
}

inline platform::IoError nul_in_path() {
  return platform::IoError::fixed(platform::IoErrorKind::invalid_input, "path holds a NUL byte");
}

// stat(2) (`follow`) or lstat(2) of the path.
inline platform::IoResult<struct stat> metadata(const std::filesystem::path& path, bool follow) {
  if (holds_nul(path)) return std::unexpected(nul_in_path());
  struct stat info {};
  const int rc = follow ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
  if (rc != 0) return std::unexpected(platform::IoError::last());
  return info;
}

inline bool is_not_found(const platform::IoError& error) {
  return error.kind == platform::IoErrorKind::os && error.number == ENOENT;
}

// realpath(3): every link and parent step resolved; the path must exist.
inline platform::IoResult<std::filesystem::path> canonical(const std::filesystem::path& path) {
  if (holds_nul(path)) return std::unexpected(nul_in_path());
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return std::unexpected(platform::IoError::last());
  return std::filesystem::path(resolved.get());
}

}  // namespace korvel::server::storage::detail

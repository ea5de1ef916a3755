/*
 * Looks up file status and resolves paths to absolute ones without links, refusing any path with a
 * NUL byte before the system sees it.
 */
#include "korvel/platform/file_metadata.hpp"

#include <limits.h>
#include <stdlib.h>

#include <memory>

namespace korvel::platform {
namespace {

// A C string ends at the first NUL, so "a\0b" would otherwise be looked up as "a".
bool holds_nul(const std::filesystem::path& path) {
  return path.native().find('\0') != std::string::npos;
}

IoError nul_in_path() {
  return IoError::fixed(IoErrorKind::invalid_input, "path holds a NUL byte");
}

}  // namespace

IoResult<struct stat> file_metadata(const std::filesystem::path& path, bool follow) {
  if (holds_nul(path)) return std::unexpected(nul_in_path());
  struct stat info {};
  const int rc = follow ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
  if (rc != 0) return std::unexpected(IoError::last());
  return info;
}

IoResult<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  if (holds_nul(path)) return std::unexpected(nul_in_path());
  // Given a null buffer, realpath allocates the result with malloc, hence the free deleter.
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return std::unexpected(IoError::last());
  return std::filesystem::path(resolved.get());
}

}  // namespace korvel::platform

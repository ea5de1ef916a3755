/*
 * Checks that the files of an installed component still match their catalog entries. Each path is
 * resolved inside the component folder, then the mode and the SHA-256 digest are compared through
 * one open descriptor, so both describe the same file.
 */
#include "korvel/server/storage/installed_artifacts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "korvel/base/crypto/digest.hpp"
#include "korvel/base/unique_fd.hpp"
#include "korvel/platform/fd_io.hpp"
#include "korvel/server/storage/record_files.hpp"
#include "korvel/server/storage/resolve_inside.hpp"

namespace korvel::server::storage {
namespace {

// 1 MiB per read, so memory use does not grow with the size of the artifact.
constexpr std::size_t read_size = 1 << 20;

base::Result<void> check_artifact(const std::filesystem::path& folder,
                                  const catalog::Artifact& artifact) {
  const std::filesystem::path path = KORVEL_TRY(resolve_inside(folder, artifact.path));
  // If the last path component became a link after resolve_inside looked at it, O_NOFOLLOW makes
  // the open fail.
  const base::UniqueFd file(platform::retry_interrupted(
      [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); }));
  if (!file) return std::unexpected(storage_error(platform::IoError::last()));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0)
    return std::unexpected(storage_error(platform::IoError::last()));
  // The mask drops the file type bits: 0100644 becomes 0644. An artifact without a mode skips this
  // check.
  if (artifact.mode && (info.st_mode & 07777) != *artifact.mode)
    return base::fail("INVALID_ARTIFACT_MODE", 400);

  base::crypto::Sha256Hasher hasher;
  std::string chunk(read_size, '\0');
  for (;;) {
    const ssize_t got =
        platform::retry_interrupted([&] { return ::read(file.get(), chunk.data(), chunk.size()); });
    if (got < 0) return std::unexpected(storage_error(platform::IoError::last()));
    if (got == 0) break;
    hasher.update(std::string_view(chunk.data(), static_cast<std::size_t>(got)));
  }
  if (hasher.finish_hex() != artifact.sha256) return base::fail("INTEGRITY_FAILED", 400);
  return {};
}

}  // namespace

// Stops at the first failure; an empty list succeeds.
base::Result<void> check_installed_artifacts(const std::filesystem::path& folder,
                                             const std::vector<catalog::Artifact>& artifacts) {
  for (const auto& artifact : artifacts)
    KORVEL_TRY(check_artifact(folder, artifact));
  return {};
}

}  // namespace korvel::server::storage

/*
 * Checks an artifact file against its expected size and SHA-256, and puts a cached file at its
 * target path. The two functions share no state: hashing keeps errors for failed system calls and
 * answers false for wrong content, while placing links or copies the file and then sets its mode.
 * Failures come back as storage errors built from an error number.
 */
#include "korvel/server/installation/artifact_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "korvel/base/crypto/digest.hpp"
#include "korvel/base/unique_fd.hpp"
#include "korvel/platform/io_error.hpp"
#include "korvel/server/storage/record_files.hpp"

namespace korvel::server::installation {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t piece = 1 << 20;

base::Error io_failure(int number) {
  return storage::storage_error(platform::IoError::from_errno(number));
}

}  // namespace

base::Result<bool> hash_artifact_file(const fs::path& file, std::string_view sha256,
                                      std::uint64_t bytes) {
  base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::unexpected(io_failure(errno));
  struct stat facts {};
  if (::fstat(fd.get(), &facts) != 0) return std::unexpected(io_failure(errno));
  // A wrong type or size is a plain false, settled before a byte is read.
  if (!S_ISREG(facts.st_mode) || static_cast<std::uint64_t>(facts.st_size) != bytes) return false;
  base::crypto::Sha256Hasher hasher;
  std::string buffer(piece, '\0');
  std::uint64_t seen = 0;
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_failure(errno));
    }
    if (got == 0) break;
    seen += static_cast<std::uint64_t>(got);
    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
  // The bytes read are counted too, because the file can grow or shrink after fstat.
  return seen == bytes && hasher.finish_hex() == sha256;
}

base::Result<void> place_artifact(const fs::path& cached, const fs::path& target,
                                  std::optional<std::uint32_t> mode) {
  std::error_code error;
  fs::create_directories(target.parent_path(), error);
  if (error) return std::unexpected(io_failure(error.value()));
  // A link where the two folders share a file system; any failure falls back to a copy.
  if (::link(cached.c_str(), target.c_str()) != 0) {
    // With no copy options an existing target is an error, as it is for link, so nothing already
    // there is overwritten.
    fs::copy_file(cached, target, fs::copy_options::none, error);
    if (error) return std::unexpected(io_failure(error.value()));
    // The cached file was flushed as it arrived; a copy is flushed before it can be published.
    base::UniqueFd copy(::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!copy || ::fsync(copy.get()) != 0) return std::unexpected(io_failure(errno));
  }
  // After a link both names share one inode, so this mode applies to the cached file as well.
  if (mode && ::chmod(target.c_str(), static_cast<mode_t>(*mode)) != 0)
    return std::unexpected(io_failure(errno));
  return {};
}

}  // namespace korvel::server::installation

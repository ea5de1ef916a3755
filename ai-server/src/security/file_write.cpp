/*
 * Writes a whole buffer through a writer that may take only part of it at a time. With 10 bytes
 * and a first write of 4, the loop goes on with the remaining 6.
 */
#include "korvel/server/security/file_write.hpp"

#include <unistd.h>
#include <algorithm>
#include <cerrno>

namespace korvel::server::security {

platform::IoResult<void> write_all(const WriteSome& write_some, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    // Cleared so that an old EINTR is not mistaken for this call's error and retried.
    errno = 0;
    const ssize_t written = write_some(bytes);
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(platform::IoError::last());
    }
    // Zero progress is an error, since retrying could loop forever.
    if (written == 0) {
      return std::unexpected(platform::IoError::fixed(platform::IoErrorKind::write_zero,
                                                      "failed to write whole buffer"));
    }
    // A writer that claims more than it was given is treated as having taken everything.
    const auto taken = std::min(static_cast<std::size_t>(written), bytes.size());
    bytes = bytes.subspan(taken);
  }
  return {};
}

platform::IoResult<void> write_all_file(int fd, std::span<const std::byte> bytes) {
  return write_all(
      [fd](std::span<const std::byte> rest) { return ::write(fd, rest.data(), rest.size()); },
      bytes);
}

}  // namespace korvel::server::security

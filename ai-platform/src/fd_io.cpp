#include "korvel/platform/fd_io.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace korvel::platform {

IoResult<void> write_all(const WriteSome& write_some, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = retry_interrupted([&] { return write_some(bytes); });
    if (written < 0) return std::unexpected(IoError::last());
    if (written == 0) return std::unexpected(IoError::fixed(IoErrorKind::write_zero, {}));
    bytes.remove_prefix(std::min(static_cast<std::size_t>(written), bytes.size()));
  }
  return {};
}

IoResult<void> write_all(int fd, std::string_view bytes) {
  return write_all([fd](std::string_view rest) { return ::write(fd, rest.data(), rest.size()); },
                   bytes);
}

IoResult<std::string> read_all(int fd) {
  std::string content;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0)
    content.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[16384];
  for (;;) {
    const ssize_t got = retry_interrupted([&] { return ::read(fd, buffer, sizeof buffer); });
    if (got < 0) return std::unexpected(IoError::last());
    if (got == 0) return content;
    content.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace korvel::platform

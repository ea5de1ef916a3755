#include "korvel/base/unique_fd.hpp"

#include <unistd.h>

namespace korvel::base {

void UniqueFd::reset(int fd) noexcept {
  // close() must not be retried on EINTR on Linux: the descriptor is gone either way.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace korvel::base

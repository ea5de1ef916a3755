/*
 * Reads an open descriptor to its end or up to limit bytes, whichever comes first, growing the
 * buffer chunk by chunk. Exactly limit bytes back may therefore be the start of longer input.
 */
#include <unistd.h>

#include <cerrno>

#include "korvel/base/json/record.hpp"

namespace korvel::base::json {

JsonResult<std::string> read_file_bytes(UniqueFd fd, std::size_t limit) {
  std::string bytes;
  constexpr std::size_t kChunk = 64 * 1024;
  while (bytes.size() < limit) {
    const std::size_t want = std::min(kChunk, limit - bytes.size());
    const std::size_t have = bytes.size();
    bytes.resize(have + want);
    const ssize_t got = ::read(fd.get(), bytes.data() + have, want);
    if (got < 0) {
      bytes.resize(have);
      // A signal interrupted the read before any data came, so the same chunk is tried again.
      if (errno == EINTR) continue;
      return std::unexpected(Failure{FailureClass::syntax, FailureKind::read_failed, 0, 0});
    }
    bytes.resize(have + static_cast<std::size_t>(got));
    if (got == 0) break;
  }
  // `fd` closes here, whatever happened.
  return bytes;
}

}  // namespace korvel::base::json

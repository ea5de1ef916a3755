/*
 * Reads a regular file whole, or fails if it is longer than the limit.
 */
#include "korvel/server/files/bounded_read.hpp"

#include "korvel/base/error.hpp"
#include "korvel/platform/fd_io.hpp"

namespace korvel::server::files {

platform::IoResult<std::string> read_file_limited(const std::filesystem::path& path,
                                                  std::size_t limit) {
  const base::UniqueFd fd = KORVEL_TRY(platform::open_regular_file_safely(path));
  // The extra byte tells a full file from a longer one: with limit 10, reading 11 bytes means
  // refusal.
  std::string bytes = KORVEL_TRY(platform::read_up_to(fd.get(), limit + 1));
  if (bytes.size() > limit)
    return std::unexpected(
        platform::IoError::fixed(platform::IoErrorKind::invalid_input, "File too long"));
  return bytes;
}

}  // namespace korvel::server::files

// The bounded read of the file store's files (`record.json`, `content`): opened without
// following a link, only a regular file with one name, and never more than the limit read
// into memory. Blocks; any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "korvel/platform/io_error.hpp"

namespace korvel::server::files {

// The file's bytes when it has at most `limit` of them; a longer file is an error of kind
// invalid input. The refusals of platform::open_regular_file_safely pass through.
platform::IoResult<std::string> read_file_limited(const std::filesystem::path& path,
                                                  std::size_t limit);

}  // namespace korvel::server::files

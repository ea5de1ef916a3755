// Writing a whole buffer to an open file, continuing after partial writes. Blocking: run it
// on the blocking pool. Stateless; any thread (one writer per descriptor at a time).
#pragma once

#include <sys/types.h>
#include <cstddef>
#include <functional>
#include <span>

#include "korvel/platform/io_error.hpp"

namespace korvel::server::security {

// One write attempt: writes a prefix of the given bytes and returns its length, or -1 with
// errno set, like write(2).
using WriteSome = std::function<ssize_t(std::span<const std::byte>)>;

// Writes until every byte is accepted, each write continuing after the bytes already
// accepted. EINTR is retried; a write that accepts nothing ends with IoErrorKind::write_zero;
// any other error ends at once with its errno.
platform::IoResult<void> write_all(const WriteSome& write_some, std::span<const std::byte> bytes);

// write_all with write(2) on `fd` (not closed here).
platform::IoResult<void> write_all_file(int fd, std::span<const std::byte> bytes);

}  // namespace korvel::server::security

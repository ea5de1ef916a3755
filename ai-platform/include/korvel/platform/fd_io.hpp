// Whole writes and reads on an open descriptor, and the retry of a system call that a signal
// interrupted (EINTR). The descriptor stays open; errors keep the errno of the failing call.
// Blocking; stateless; any thread (one user of a descriptor at a time).
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <functional>
#include <string>
#include <string_view>

#include "korvel/platform/io_error.hpp"

namespace korvel::platform {

// Calls `call` again while it fails with EINTR; its last result (errno kept) otherwise.
template <class Call>
auto retry_interrupted(Call call) {
  auto result = call();
  while (result < 0 && errno == EINTR)
    result = call();
  return result;
}

// One write attempt: writes a prefix of the given bytes and returns its length, or -1 with
// errno set, like write(2).
using WriteSome = std::function<ssize_t(std::string_view)>;

// Writes until every byte is accepted, each attempt continuing after the bytes already
// accepted. EINTR is retried; an attempt that accepts nothing ends with
// IoErrorKind::write_zero; any other error ends at once with its errno. An attempt that
// claims more than it was given counts as having taken everything.
IoResult<void> write_all(const WriteSome& write_some, std::string_view bytes);
// write_all with write(2) on `fd`.
IoResult<void> write_all(int fd, std::string_view bytes);

// Reads `fd` to its end.
IoResult<std::string> read_all(int fd);

}  // namespace korvel::platform

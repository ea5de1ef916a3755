// Whole writes and reads on an open descriptor, and the retry of a system call that a signal
// interrupted (EINTR). The descriptor stays open; errors keep the errno of the failing call.
// Blocking; stateless; any thread (one user of a descriptor at a time).
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "korvel/base/unique_fd.hpp"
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
// One gathered write attempt, like writev(2): writes a prefix of the pieces' bytes taken in
// order and returns its length, or -1 with errno set. Never given more than IOV_MAX pieces.
using WriteSomePieces = std::function<ssize_t(std::span<const iovec>)>;
// The pieces one after another, as if joined first: a large content kept in parts is written
// without a copy of it all. Errors as write_all's.
IoResult<void> write_all(const WriteSomePieces& write_some,
                         std::span<const std::string_view> pieces);
// write_all with writev(2) on `fd`.
IoResult<void> write_all(int fd, std::span<const std::string_view> pieces);

// Reads `fd` to its end.
IoResult<std::string> read_all(int fd);

// Reads `fd` until its end or until `limit` bytes are held, whichever comes first. Callers
// that must tell an over-long input from one of exactly `limit` bytes ask for one more.
IoResult<std::string> read_up_to(int fd, std::size_t limit);

// Opens `path` read-only (close-on-exec) and reads it to its end.
IoResult<std::string> read_file(const std::filesystem::path& path);

// Opens `path` read-only (close-on-exec, plus `extra_flags` such as O_NOFOLLOW) and reads it
// with read_up_to.
IoResult<std::string> read_file_up_to(const std::filesystem::path& path, std::size_t limit,
                                      int extra_flags = 0);

// The texts of open_regular_file_safely's refusals.
inline constexpr std::string_view kFileUnsafe = "UPDATE_FILE_UNSAFE";
inline constexpr std::string_view kFileLinked = "UPDATE_FILE_LINKED";

// Opens `path` read-only (close-on-exec) without following a symbolic link at its end. The
// file must be a regular file with exactly one link: a link, a folder, a device or a FIFO
// gives IoErrorKind::other with kFileUnsafe, a file with more links kFileLinked (another name
// could change it behind its owner's back). Other failures keep their errno (ENOENT for a
// missing file). Never blocks on a FIFO.
IoResult<base::UniqueFd> open_regular_file_safely(const std::filesystem::path& path);

// The examination of open_regular_file_safely on a descriptor already opened (O_NONBLOCK, so
// a FIFO did not block the open): a regular file with one link comes back without
// O_NONBLOCK; kFileUnsafe or kFileLinked otherwise, the descriptor then closed.
IoResult<base::UniqueFd> checked_regular_file(base::UniqueFd fd);

}  // namespace korvel::platform

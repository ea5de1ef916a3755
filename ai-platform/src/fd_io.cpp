/*
 * Complete reads and writes over descriptors, built on calls that may transfer fewer bytes than
 * asked or be interrupted. The writers take the actual write as a callable, and the descriptor
 * overloads supply write or writev to the same loops. Readers collect bytes until end of file or a
 * limit. The checked open inspects the descriptor it has already opened, so the file examined is
 * the one handed back.
 */
#include "korvel/platform/fd_io.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "korvel/base/unique_fd.hpp"

namespace korvel::platform {

// `write_some` follows write(2): a negative result leaves the reason in errno, and a short count
// makes the loop offer the rest. Empty input succeeds without calling it.
IoResult<void> write_all(const WriteSome& write_some, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = retry_interrupted([&] { return write_some(bytes); });
    if (written < 0) return std::unexpected(IoError::last());
    // No progress is an error here, since retrying could loop forever.
    if (written == 0) return std::unexpected(IoError::fixed(IoErrorKind::write_zero, {}));
    // The clamp keeps remove_prefix within the view, where a larger count would be undefined
    // behaviour.
    bytes.remove_prefix(std::min(static_cast<std::size_t>(written), bytes.size()));
  }
  return {};
}

IoResult<void> write_all(int fd, std::string_view bytes) {
  return write_all([fd](std::string_view rest) { return ::write(fd, rest.data(), rest.size()); },
                   bytes);
}

// Gathers pieces into batches of at most IOV_MAX entries, the most writev accepts in one call. The
// pieces' bytes are not copied, so they must stay valid until this returns.
IoResult<void> write_all(const WriteSomePieces& write_some,
                         std::span<const std::string_view> pieces) {
  std::vector<iovec> batch;
  std::size_t next = 0;  // the first piece not yet taken into a batch
  for (;;) {
    batch.clear();
    // Empty pieces are left out, so a batch always has bytes to write and a zero result really
    // means no progress. An empty batch then means that every piece has been taken.
    for (; next < pieces.size() && batch.size() < IOV_MAX; ++next)
      if (!pieces[next].empty())
        batch.push_back({const_cast<char*>(pieces[next].data()), pieces[next].size()});
    if (batch.empty()) return {};
    // A short write continues inside the batch, from the byte where it stopped.
    for (std::size_t first = 0; first < batch.size();) {
      const ssize_t written = retry_interrupted(
          [&] { return write_some(std::span<const iovec>(batch).subspan(first)); });
      if (written < 0) return std::unexpected(IoError::last());
      if (written == 0) return std::unexpected(IoError::fixed(IoErrorKind::write_zero, {}));
      // A claim of more than was given counts as everything, as in write_all above.
      auto taken = static_cast<std::size_t>(written);
      // Skips the entries written in full, then trims the one where the write stopped. With pieces
      // of 3 and 5 bytes and 4 written, the first is passed and the second moves on 1 byte with 4
      // left.
      while (first < batch.size() && taken >= batch[first].iov_len)
        taken -= batch[first++].iov_len;
      if (first < batch.size()) {
        batch[first].iov_base = static_cast<char*>(batch[first].iov_base) + taken;
        batch[first].iov_len -= taken;
      }
    }
  }
}

IoResult<void> write_all(int fd, std::span<const std::string_view> pieces) {
  return write_all(
      [fd](std::span<const iovec> some) {
        return ::writev(fd, some.data(), static_cast<int>(some.size()));
      },
      pieces);
}

// The file size only sets the initial reservation; reading goes on until read returns 0, so a file
// that grows or reports size 0 is still read to its end.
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

// Stops at end of file or at `limit` bytes, whichever comes first. A result of exactly `limit`
// bytes does not tell whether more follows, and a limit of 0 reads nothing.
IoResult<std::string> read_up_to(int fd, std::size_t limit) {
  std::string content;
  // A regular file's size is known: room for it (and the byte that shows it grew) at once,
  // so a large file is neither copied as it grows nor read in small steps.
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0)
    content.reserve(std::min(limit, static_cast<std::size_t>(info.st_size) + 1));
  constexpr std::size_t chunk = 16384;
  while (content.size() < limit) {
    const std::size_t have = content.size();
    const std::size_t room = content.capacity() > have ? content.capacity() - have : 0;
    // Fills spare capacity in one read, asks for at least a chunk otherwise, and never passes the
    // limit. For a pipe with limit 20000, a full first read of 16384 leaves 3616 for the second.
    const std::size_t want = std::min(std::max(chunk, room), limit - have);
    content.resize(have + want);
    const ssize_t got = retry_interrupted([&] { return ::read(fd, content.data() + have, want); });
    if (got < 0) return std::unexpected(IoError::last());
    // Trims the zero-filled tail that the read did not reach, so the size again counts only real
    // bytes.
    content.resize(have + static_cast<std::size_t>(got));
    if (got == 0) break;
  }
  return content;
}

IoResult<std::string> read_file(const std::filesystem::path& path) {
  base::UniqueFd fd(retry_interrupted([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd) return std::unexpected(IoError::last());
  return read_all(fd.get());
}

IoResult<std::string> read_file_up_to(const std::filesystem::path& path, std::size_t limit,
                                      int extra_flags) {
  base::UniqueFd fd(
      retry_interrupted([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | extra_flags); }));
  if (!fd) return std::unexpected(IoError::last());
  return read_up_to(fd.get(), limit);
}

IoResult<base::UniqueFd> open_regular_file_safely(const std::filesystem::path& path) {
  base::UniqueFd fd(retry_interrupted(
      [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK); }));
  if (!fd) {
    // O_NOFOLLOW reports a final symbolic link as ELOOP.
    if (errno == ELOOP) return std::unexpected(IoError::fixed(IoErrorKind::other, kFileUnsafe));
    return std::unexpected(IoError::last());
  }
  return checked_regular_file(std::move(fd));
}

// Owns `fd` from the call on, so each failure closes it.
IoResult<base::UniqueFd> checked_regular_file(base::UniqueFd fd) {
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(IoError::last());
  if (!S_ISREG(info.st_mode))
    return std::unexpected(IoError::fixed(IoErrorKind::other, kFileUnsafe));
  // Exactly one name is required: a file with a second hard link is refused, and so is one already
  // unlinked, whose count is 0.
  if (info.st_nlink != 1) return std::unexpected(IoError::fixed(IoErrorKind::other, kFileLinked));
  // Reads of a regular file never wait; the flag only kept a FIFO from blocking the open.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return std::unexpected(IoError::last());
  return fd;
}

}  // namespace korvel::platform

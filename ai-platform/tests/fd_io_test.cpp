// Whole writes through a scripted writer (partial writes, interruptions, a writer that stops
// taking bytes) and whole reads and writes on real files.
#include "korvel/platform/fd_io.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "korvel/base/unique_fd.hpp"
#include "korvel/testing/files.hpp"

namespace korvel::platform {
namespace {

using korvel::testing::read_file;
using korvel::testing::TempFolder;
using korvel::testing::write_file;

TEST(WriteAllTest, ContinuesAfterPartialWritesAndInterruptions) {
  const std::string text = "0123456789abcdefghij";
  std::string received;
  int calls = 0;
  const auto result = write_all(
      [&](std::string_view rest) -> ssize_t {
        ++calls;
        // Every third call fails with EINTR and takes nothing, so write_all has to offer the same
        // rest again. Skipping or repeating bytes there would make received differ from text.
        if (calls % 3 == 0) {
          errno = EINTR;
          return -1;
        }
        const std::size_t n = std::min<std::size_t>(rest.size(), 3);
        received.append(rest.substr(0, n));
        return static_cast<ssize_t>(n);
      },
      text);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(received, text);
  // Twenty bytes at three a call need seven successful calls (6 x 3 + 2). With calls 3, 6 and 9
  // interrupted the last bytes go out on call 10, so more than seven proves the retries.
  EXPECT_GT(calls, 7);
}

TEST(WriteAllTest, WriterThatTakesNothingEndsWithWriteZero) {
  int calls = 0;
  // The first call takes 2 of the 6 bytes and the second takes none. A return of 0 with bytes left
  // must end the loop, which would otherwise spin forever.
  const auto result =
      write_all([&](std::string_view) -> ssize_t { return ++calls == 1 ? 2 : 0; }, "abcdef");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, IoErrorKind::write_zero);
  EXPECT_EQ(calls, 2);
}

TEST(WriteAllTest, OtherErrorsEndAtOnce) {
  int calls = 0;
  const auto result = write_all(
      [&](std::string_view) -> ssize_t {
        ++calls;
        // errno is set right before the -1 because the error is built from it; ENOSPC is what
        // makes storage_full() true.
        errno = ENOSPC;
        return -1;
      },
      "abcdef");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().storage_full());
  EXPECT_EQ(calls, 1);
}

TEST(WriteAllTest, WriterClaimingMoreThanItWasGivenEnds) {
  int calls = 0;
  const auto result = write_all(
      [&](std::string_view rest) -> ssize_t {
        ++calls;
        // The writer is given 3 bytes and claims 13. Taking 13 from an unsigned remainder of 3
        // would wrap around, so the claim has to count as no more than everything written.
        return static_cast<ssize_t>(rest.size() + 10);
      },
      "abc");
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(calls, 1);
}

TEST(WriteAllTest, WritesARealFileAndReportsABadDescriptor) {
  TempFolder folder;
  const auto path = folder / "upload";
  const std::string text(300000, 'x');
  {
    // The inner scope closes the descriptor before the file is read back.
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    EXPECT_TRUE(write_all(fd.get(), text));
  }
  EXPECT_EQ(read_file(path), text);

  // The descriptor is valid but not open for writing, which write(2) reports as EBADF.
  base::UniqueFd read_only(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(read_only);
  EXPECT_EQ(write_all(read_only.get(), "y"), std::unexpected(IoError::from_errno(EBADF)));
}

// Pieces more than one gathered call may take, empty ones among them, through a writer that
// takes at most 5 bytes (and so stops inside pieces and between them) or is interrupted.
TEST(WriteAllPiecesTest, WritesThePiecesInOrderAcrossShortWritesAndBatches) {
  // Every fifth piece is empty, beginning with the first. Where IOV_MAX is 1024 that gives 2055
  // short pieces, 411 of them empty, so the 1644 others still exceed one call.
  std::vector<std::string> owned;
  for (int k = 0; k < 2 * IOV_MAX + 7; ++k)
    owned.push_back(k % 5 == 0 ? "" : std::to_string(k));
  owned.emplace_back(10000, 'z');
  // The views point into the strings of owned, which must not grow or change from here on.
  const std::vector<std::string_view> pieces(owned.begin(), owned.end());
  std::string joined;
  for (const auto& piece : owned)
    joined += piece;

  std::string received;
  int calls = 0;
  std::size_t most_pieces = 0;
  const auto result = write_all(
      [&](std::span<const iovec> some) -> ssize_t {
        ++calls;
        most_pieces = std::max(most_pieces, some.size());
        if (calls % 4 == 0) {
          errno = EINTR;
          return -1;
        }
        // The first call takes "1", "2", "3", "4" and "6", as "0" and "5" became empty pieces. A
        // call that starts at "101" takes it and the "10" of "102", so the next one must start at
        // the "2".
        std::size_t room = 5;
        for (const iovec& piece : some) {
          // A call holding nothing but empty pieces would return 0, just like a writer that has
          // stopped, so empty ones must be left out beforehand.
          EXPECT_GT(piece.iov_len, 0u);
          const std::size_t n = std::min(room, piece.iov_len);
          received.append(static_cast<const char*>(piece.iov_base), n);
          room -= n;
          if (room == 0) break;
        }
        return static_cast<ssize_t>(5 - room);
      },
      pieces);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(received, joined);
  // writev refuses a call with more than IOV_MAX pieces.
  EXPECT_LE(most_pieces, static_cast<std::size_t>(IOV_MAX));

  // The same into a real file; a writer that stops taking bytes ends with write_zero.
  TempFolder folder;
  const auto path = folder / "pieces";
  {
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    EXPECT_TRUE(write_all(fd.get(), pieces));
  }
  EXPECT_EQ(read_file(path), joined);
  const auto stopped = write_all([](std::span<const iovec>) -> ssize_t { return 0; }, pieces);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind, IoErrorKind::write_zero);
  // This writer fails whenever it is called, so success shows that pieces without any bytes need
  // no call.
  EXPECT_TRUE(write_all([](std::span<const iovec>) -> ssize_t { return -1; },
                        std::vector<std::string_view>{"", ""}));
}

TEST(ReadAllTest, ReadsFilesAndPipesToTheirEnd) {
  TempFolder folder;
  const std::string big(100000, 'r');
  for (const std::string& content : {std::string(), std::string("one line\n"), big}) {
    write_file(folder / "record", content);
    base::UniqueFd fd(::open((folder / "record").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    EXPECT_EQ(read_all(fd.get()), content);
  }

  // A pipe has no size to reserve from; the writer ends before the reader starts.
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  base::UniqueFd reader(ends[0]);
  {
    base::UniqueFd writer(ends[1]);
    // The 14 bytes fit in the pipe's buffer, so writing does not block without a reader. Closing
    // the writer at the end of the scope gives read_all its end of file; with it open the read
    // would wait forever.
    ASSERT_TRUE(write_all(writer.get(), "through a pipe"));
  }
  EXPECT_EQ(read_all(reader.get()), "through a pipe");

  base::UniqueFd write_only(::open((folder / "record").c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(write_only);
  EXPECT_EQ(read_all(write_only.get()), std::unexpected(IoError::from_errno(EBADF)));
}

// Only a plain file with one name opens; everything else is refused before a byte is read.
TEST(OpenRegularFileSafelyTest, OpensOnlyAPlainFileWithOneName) {
  TempFolder dir;
  write_file(dir / "plain", "content");
  write_file(dir / "linked", "content");
  // The second name raises the link count to 2, which is what makes "linked" refused although its
  // content and kind match "plain".
  std::filesystem::create_hard_link(dir / "linked", dir / "second-name");
  // The link leads to a file that opens under its own name, so the refusal comes from the link
  // itself.
  std::filesystem::create_symlink(dir / "plain", dir / "symlink");
  std::filesystem::create_directory(dir / "folder");
  // A blocking read-only open of a FIFO waits for a writer, and none ever comes here, so the
  // refusal must not depend on such an open returning.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  const auto opened = open_regular_file_safely(dir / "plain");
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(read_all(opened->get()), std::string("content"));

  struct Case {
    const char* name;
    IoError error;
  };
  const Case cases[] = {
      {"linked", IoError::fixed(IoErrorKind::other, kFileLinked)},
      {"symlink", IoError::fixed(IoErrorKind::other, kFileUnsafe)},
      {"folder", IoError::fixed(IoErrorKind::other, kFileUnsafe)},
      {"fifo", IoError::fixed(IoErrorKind::other, kFileUnsafe)},
      {"missing", IoError::from_errno(ENOENT)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto refused = open_regular_file_safely(dir / c.name);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), c.error);
  }
}

}  // namespace
}  // namespace korvel::platform

// The file form: a byte limit that counts as the end of the file, read failures, and the
// file closed on every path.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "json_test_support.hpp"

namespace korvel::base::json {
namespace {

class JsonFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/korvel-json-XXXXXX";
    const int fd = ::mkstemp(pattern);
    ASSERT_GE(fd, 0);
    ::close(fd);
    path_ = pattern;
  }
  void TearDown() override { std::remove(path_.c_str()); }

  UniqueFd open_with(const std::string& content) {
    FILE* file = std::fopen(path_.c_str(), "wb");
    std::fwrite(content.data(), 1, content.size(), file);
    std::fclose(file);
    return UniqueFd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  }

  std::string path_;
};

bool is_closed(int fd) {
  return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF;
}

TEST_F(JsonFileTest, LimitCountsAsTheEndOfTheFile) {
  // A document that ends within the limit: bytes after the limit are never read.
  const std::string document = "{\"a\":[1,2]}";
  const std::string within = document + std::string(32768 - document.size(), ' ');
  UniqueFd fd = open_with(within + "garbage");
  const int raw = fd.get();
  const auto value = read_json_file<JsonValue>(std::move(fd), 32768);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(write_json_compact(*value), document);
  EXPECT_TRUE(is_closed(raw));

  // A document that does not end within the limit is refused.
  const std::string padded = "[" + std::string(32766, ' ') + "1]";
  const auto cut = read_json_file<JsonValue>(open_with(padded), 32768);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().kind, FailureKind::end_of_input);
  EXPECT_TRUE(read_json_file<JsonValue>(open_with(padded), 32769).has_value());
}

TEST_F(JsonFileTest, ReadFailureRefusesAndCloses) {
  UniqueFd directory(::open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const int raw = directory.get();
  const auto result = read_json_file<JsonValue>(std::move(directory), 1024);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, FailureKind::read_failed);
  EXPECT_TRUE(is_closed(raw));
}

TEST_F(JsonFileTest, RefusedDocumentStillClosesTheFile) {
  UniqueFd fd = open_with("{\"a\":1} x");
  const int raw = fd.get();
  const auto result = read_json_file<JsonValue>(std::move(fd), 1024);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, FailureKind::trailing_characters);
  EXPECT_TRUE(is_closed(raw));
}

TEST_F(JsonFileTest, ReadsFromAPipeInPieces) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd reader(fds[0]);
  const std::string body = "[" + std::string(100000, ' ') + "true]";
  // Fits the pipe buffer only partly: a writer process feeds the rest.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    std::size_t sent = 0;
    while (sent < body.size()) {
      const ssize_t n =
          ::write(fds[1], body.data() + sent, std::min<std::size_t>(4096, body.size() - sent));
      if (n <= 0) ::_exit(1);
      sent += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  const auto value = read_json_file<JsonValue>(std::move(reader), 1 << 20);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(write_json_compact(*value), "[true]");
}

}  // namespace
}  // namespace korvel::base::json

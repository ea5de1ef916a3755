#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "http_test_support.hpp"
#include "korvel/testing/helper_program.hpp"

extern char** environ;

namespace korvel::base::http {
namespace {

using namespace testing;
using beast_http::verb;

// The accept helper as a child process: a server with few descriptors.
class AcceptHelper {
 public:
  AcceptHelper(std::size_t reserve, int spare) {
    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    std::string program = KORVEL_HTTP_ACCEPT_HELPER;
    std::string reserve_text = std::to_string(reserve);
    std::string spare_text = std::to_string(spare);
    char* argv[] = {program.data(), reserve_text.data(), spare_text.data(), nullptr};
    const bool spawned =
        ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    input_ = to_child[1];
    output_ = from_child[0];
    if (!spawned) {
      pid_ = 0;
      return;
    }
    if (const auto line = next_line(std::chrono::seconds(60)); line && line->starts_with("port="))
      port = static_cast<std::uint16_t>(std::stoi(line->substr(5)));
  }

  ~AcceptHelper() {
    if (input_ >= 0) finish();
  }

  // Lets every GET /hold answer.
  void release() { ASSERT_EQ(::write(input_, "r", 1), 1); }

  // The next line the helper prints; none at its end or after `limit`.
  std::optional<std::string> next_line(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (const auto end = pending_.find('\n'); end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd ready{output_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
        return std::nullopt;
      char bytes[256];
      const auto n = ::read(output_, bytes, sizeof bytes);
      if (n <= 0) return std::nullopt;
      pending_.append(bytes, static_cast<std::size_t>(n));
    }
  }

  // Ends the helper: its wait status.
  int finish() {
    ::close(input_);
    input_ = -1;
    int status = 0;
    if (pid_ != 0) ::waitpid(pid_, &status, 0);
    if (output_ >= 0) ::close(output_);
    output_ = -1;
    return status;
  }

  static bool skipped(int status) {
    return WIFEXITED(status) && WEXITSTATUS(status) == korvel::testing::kExitSkip;
  }
  static bool clean(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

  std::uint16_t port = 0;

 private:
  pid_t pid_ = 0;
  int input_ = -1;
  int output_ = -1;
  std::string pending_;
};

// Without a reserve, connections beyond the descriptor limit wait in the backlog while
// accepting fails, and are served once descriptors are free again; the server keeps running.
TEST(HttpAcceptTest, AcceptFailuresPauseAndResume) {
#if defined(__SANITIZE_ADDRESS__)
  // Only a process with no descriptor left meets accept failures, and there the sanitizers
  // fail: UBSan checks an object's dynamic type (shared_ptr control blocks, error categories)
  // through a pipe whenever its small type cache misses, and this build makes that report
  // fatal. The reserve tests below cover pausing and resuming in every build.
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  AcceptHelper helper(0, 2);
  if (helper.port == 0) {
    const int status = helper.finish();
    if (AcceptHelper::skipped(status)) GTEST_SKIP() << "no lower descriptor limit here";
    FAIL() << "helper said nothing, status " << status;
  }

  std::vector<std::unique_ptr<Client>> first;
  while (first.size() < 8) {
    auto client = std::make_unique<Client>(helper.port);
    ASSERT_TRUE(client->connected);
    if (!client->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n")) break;
    auto response = client->receive(false, std::chrono::milliseconds(500));
    if (!response) {
      first.push_back(std::move(client));  // this one waits in the backlog
      break;
    }
    EXPECT_EQ(response->body(), "ok");
    first.push_back(std::move(client));
  }
  ASSERT_GE(first.size(), 2u) << "the helper served nothing";
  auto waiting = std::move(first.back());
  first.pop_back();
  EXPECT_LT(first.size(), 7u) << "the limit never held";

  first.clear();  // frees descriptors in the helper
  auto late = waiting->receive();
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->body(), "ok");
  EXPECT_TRUE(AcceptHelper::clean(helper.finish()));
}

// With the reserve, a new connection closes the one idle longest instead of waiting.
TEST(HttpAcceptTest, ReserveClosesTheLongestIdleConnections) {
  constexpr std::size_t kReserve = 64;
  AcceptHelper helper(kReserve, kReserve + 4);
  if (helper.port == 0) {
    const int status = helper.finish();
    if (AcceptHelper::skipped(status)) GTEST_SKIP() << "no lower descriptor limit here";
    FAIL() << "helper said nothing, status " << status;
  }
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 12; ++i) {
    clients.push_back(std::make_unique<Client>(helper.port));
    auto response = clients.back()->exchange(verb::get, "/");
    ASSERT_TRUE(response.has_value()) << i;
    EXPECT_EQ(response->body(), "ok");
  }
  EXPECT_TRUE(clients.front()->closed_within()) << "the longest idle stayed open";
  auto again = clients.back()->exchange(verb::get, "/");
  ASSERT_TRUE(again.has_value()) << "the newest was closed";
  EXPECT_EQ(again->body(), "ok");
  EXPECT_TRUE(AcceptHelper::clean(helper.finish()));
}

// With every connection busy, nothing can be closed: accepting waits until some end.
TEST(HttpAcceptTest, ReserveWaitsWhileEveryConnectionIsBusy) {
  constexpr std::size_t kReserve = 64;
  AcceptHelper helper(kReserve, kReserve + 3);
  if (helper.port == 0) {
    const int status = helper.finish();
    if (AcceptHelper::skipped(status)) GTEST_SKIP() << "no lower descriptor limit here";
    FAIL() << "helper said nothing, status " << status;
  }
  // Each held request is in its handler before the next connects; the first one that is not
  // waits in the backlog.
  std::vector<std::unique_ptr<Client>> held;
  std::unique_ptr<Client> waiting;
  while (held.size() < 8) {
    auto client = std::make_unique<Client>(helper.port);
    ASSERT_TRUE(client->send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
    if (helper.next_line(std::chrono::milliseconds(1000)) != "held") {
      waiting = std::move(client);
      break;
    }
    held.push_back(std::move(client));
  }
  ASSERT_TRUE(waiting) << "the limit never held";
  EXPECT_FALSE(held.empty());

  helper.release();
  for (auto& client : held) {
    auto response = client->receive();
    ASSERT_TRUE(response.has_value()) << "a held request was dropped";
    EXPECT_EQ(response->body(), "ok");
  }
  auto late = waiting->receive();
  ASSERT_TRUE(late.has_value()) << "the waiting connection was never served";
  EXPECT_EQ(late->body(), "ok");
  EXPECT_TRUE(AcceptHelper::clean(helper.finish()));
}

}  // namespace
}  // namespace korvel::base::http

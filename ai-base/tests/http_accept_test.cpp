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
    output_ = ::fdopen(from_child[0], "r");
    if (!spawned) {
      pid_ = 0;
      return;
    }
    char line[64] = {};
    if (std::fgets(line, sizeof line, output_) != nullptr)
      port = static_cast<std::uint16_t>(std::stoi(std::string(line).substr(5)));
  }

  ~AcceptHelper() {
    if (input_ >= 0) finish();
  }

  // Lets every GET /hold answer.
  void release() { ASSERT_EQ(::write(input_, "r", 1), 1); }

  // Ends the helper: its wait status.
  int finish() {
    ::close(input_);
    input_ = -1;
    int status = 0;
    if (pid_ != 0) ::waitpid(pid_, &status, 0);
    if (output_ != nullptr) std::fclose(output_);
    output_ = nullptr;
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
  FILE* output_ = nullptr;
};

// Without a reserve, connections beyond the descriptor limit wait in the backlog while
// accepting fails, and are served once descriptors are free again; the server keeps running.
TEST(HttpAcceptTest, AcceptFailuresPauseAndResume) {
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
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 6; ++i) {
    held.push_back(std::make_unique<Client>(helper.port));
    ASSERT_TRUE(held.back()->send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  Client plain(helper.port);
  ASSERT_TRUE(plain.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_FALSE(plain.receive(false, std::chrono::milliseconds(300)).has_value())
      << "accepted past the reserve";

  helper.release();
  for (auto& client : held) {
    auto response = client->receive();
    ASSERT_TRUE(response.has_value()) << "a held request was dropped";
    EXPECT_EQ(response->body(), "ok");
  }
  auto late = plain.receive();
  ASSERT_TRUE(late.has_value()) << "the waiting connection was never served";
  EXPECT_EQ(late->body(), "ok");
  EXPECT_TRUE(AcceptHelper::clean(helper.finish()));
}

}  // namespace
}  // namespace korvel::base::http

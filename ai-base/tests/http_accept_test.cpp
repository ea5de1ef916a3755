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

// Connections beyond the descriptor limit wait in the backlog while accepting fails, and are
// served once descriptors are free again; the server keeps running.
TEST(HttpAcceptTest, AcceptFailuresPauseAndResume) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers probe memory through a pipe; with no descriptor left they report a
  // false fault and abort the helper.
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  int to_child[2];
  int from_child[2];
  ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
  char program[] = KORVEL_HTTP_ACCEPT_HELPER;
  char* argv[] = {program, nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, program, &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  FILE* out = ::fdopen(from_child[0], "r");
  char line[64] = {};
  const bool got_line = std::fgets(line, sizeof line, out) != nullptr;
  const auto finish = [&] {
    ::close(to_child[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::fclose(out);
    return status;
  };
  if (!got_line) {
    const int status = finish();
    if (WIFEXITED(status) && WEXITSTATUS(status) == korvel::testing::kExitSkip)
      GTEST_SKIP() << "no lower descriptor limit here";
    FAIL() << "helper said nothing, status " << status;
  }
  const auto port = static_cast<std::uint16_t>(std::stoi(std::string(line).substr(5)));

  std::vector<std::unique_ptr<Client>> first;
  while (first.size() < 8) {
    auto client = std::make_unique<Client>(port);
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
  const int status = finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace korvel::base::http

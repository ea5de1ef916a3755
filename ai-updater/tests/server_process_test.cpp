// Recognising the server from outside: the MainPID answer of systemctl (a script standing in
// for it), the executable check against real processes (this one, and a child whose program
// file is removed or replaced), and the listening check against a real socket of this process.
#include "korvel/updater/server_process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "korvel/base/unique_fd.hpp"
#include "korvel/testing/files.hpp"

namespace korvel::updater {
namespace {

namespace fs = std::filesystem;
using korvel::testing::TempFolder;
using korvel::testing::write_file;

TEST(MainPid, Answers) {
  struct Case {
    std::string output;
    std::optional<std::uint32_t> pid;
  };
  const Case cases[] = {
      {"1234\n", 1234u},           {"  +1234 \r\n", 1234u},
      {"4294967295", 4294967295u}, {"4294967296", std::nullopt},
      {"0\n", std::nullopt},       {"+", std::nullopt},
      {"", std::nullopt},          {"12 34", std::nullopt},
      {"-1", std::nullopt},        {"0x10", std::nullopt},
      {"12\xff", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parse_main_pid(c.output), c.pid) << c.output;
}

TEST(MainPid, FromTheServiceManager) {
  TempFolder dir;
  const fs::path systemctl = dir / "systemctl";
  auto script = [&](const std::string& body) {
    write_file(systemctl, "#!/bin/sh\n" + body);
    fs::permissions(systemctl, fs::perms::owner_all);
  };
  // The exact question, in the updater's environment; the exit status is not looked at.
  script(
      "[ \"$*\" = 'show korvel-ai-server.service --property=MainPID --value' ] || exit 0\n"
      "[ \"$(env | grep -v '^PWD=' | sort | tr '\\n' ' ')\" = "
      "'DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 PATH=/usr/sbin:/usr/bin:/sbin:/bin ' ] || "
      "exit 0\n"
      "echo 4321; exit 3\n");
  EXPECT_EQ(read_server_main_pid(systemctl), 4321u);
  script("echo 0\n");
  EXPECT_EQ(read_server_main_pid(systemctl).error().code, "UPDATER_SERVICE_REQUIRED");
  EXPECT_EQ(read_server_main_pid(dir / "missing").error().code, "UPDATER_SERVICE_REQUIRED");
}

TEST(ProcessIdentity, ExecutableMatches) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  EXPECT_TRUE(process_executable_matches(::getpid(), self));
  EXPECT_FALSE(process_executable_matches(::getpid(), "/bin/sh"));
  EXPECT_FALSE(process_executable_matches(::getpid(), "/nonexistent"));
  EXPECT_FALSE(process_executable_matches(0, self));

  // A child running a copy of sleep: it matches until its program file is replaced, and a
  // link to the file matches like the file.
  TempFolder dir;
  const fs::path program = dir / "sleeper";
  fs::copy_file("/bin/sleep", program);
  fs::create_symlink(program, dir / "link");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl(program.c_str(), "sleeper", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Wait until the child runs the copy, not this test program.
  for (int i = 0; i < 1000 && !process_executable_matches(child, program); ++i)
    ::usleep(5000);
  EXPECT_TRUE(process_executable_matches(child, program));
  EXPECT_TRUE(process_executable_matches(child, dir / "link"));
  EXPECT_TRUE(paths_same_file(dir / "link", program));
  fs::copy_file("/bin/sleep", dir / "new");
  fs::rename(dir / "new", program);
  EXPECT_FALSE(process_executable_matches(child, program));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(ProcessIdentity, ListeningSocketTable) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000   998        "
      "0 4711 1 0000000000000000 100 0 0 10 0\n"
      "   1: 0100007F:1F90 0100007F:D431 01 00000000:00000000 00:00000000 00000000   998        "
      "0 4712 1 0000000000000000 20 4 30 10 -1\n"
      "   2: 00000000:1f90 00000000:0000 0A 00000000:00000000 00:00000000 00000000   998 0 4713\n"
      "   3: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000   998 0\n"
      "   4: 00000000:+1F90 00000000:0000 0A 0 0 0 998 0 4714\n"
      "   5: 00000000:1F91 00000000:0000 0A 0 0 0 998 0 4715\n"
      "   6: 00000000:11F90 00000000:0000 0A 0 0 0 998 0 4716\n";
  EXPECT_EQ(collect_listening_socket_inodes(table, 8080),
            (std::set<std::string>{"socket:[4711]", "socket:[4713]", "socket:[4714]"}));
  // The heading is never a row, whatever it holds.
  EXPECT_TRUE(collect_listening_socket_inodes(
                  "   0: 0100007F:1F90 00000000:0000 0A 0 0 0 998 0 4711\n", 8080)
                  .empty());
}

TEST(ProcessIdentity, ListensOnPort) {
  base::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_GE(socket.get(), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t size = sizeof address;
  ASSERT_EQ(::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::uint16_t port = ntohs(address.sin_port);
  // Bound but not yet listening: no.
  EXPECT_FALSE(server_process_listens_on_port(::getpid(), port));
  ASSERT_EQ(::listen(socket.get(), 1), 0);
  EXPECT_TRUE(server_process_listens_on_port(::getpid(), port));
  EXPECT_FALSE(server_process_listens_on_port(::getpid(), static_cast<std::uint16_t>(port + 1)));
  EXPECT_FALSE(server_process_listens_on_port(0, port));
  EXPECT_FALSE(server_process_listens_on_port(2147483647, port));
}

}  // namespace
}  // namespace korvel::updater

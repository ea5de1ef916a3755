// The control socket's set-up and accept loop in this process: the socket file's owner and
// mode in a folder set to 0755, an old file of its name replaced, a folder of another owner
// refused, the end on the shutdown token, and the service living through an accept that
// fails for want of descriptors.
#include "ipc/control_socket.hpp"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "korvel/testing/files.hpp"

namespace korvel::updater {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using korvel::testing::mode_of;
using korvel::testing::TempFolder;
using korvel::testing::write_file;

class ControlSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the socket's owner is set by root";
    config_.server_gid = 1234;
  }

  // Starts the service and runs until the socket is there or the service ended.
  void start() {
    shutdown_ = base::CancellationSource();
    io_.restart();
    done_ = asio::co_spawn(io_, run_control_socket(config_, shutdown_.token(), handler_, path_),
                           asio::use_future);
    for (int i = 0; i < 1000 && !fs::is_socket(path_) && !ended(); ++i)
      io_.run_for(std::chrono::milliseconds(5));
  }
  bool ended() { return done_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  std::string outcome() {
    shutdown_.cancel();
    while (!ended()) {
      io_.restart();
      io_.run_for(std::chrono::milliseconds(5));
    }
    const auto result = done_.get();
    return result ? "ok" : result.error().code;
  }

  // The reply to one status request from a new client, served by the loop.
  std::string exchange() {
    asio::local::stream_protocol::socket client(io_);
    client.connect(asio::local::stream_protocol::endpoint(path_.string()));
    const std::string body = R"({"protocol":2,"request":{"command":"status"}})";
    const std::string frame = std::string{0, 0, 0, static_cast<char>(body.size())} + body;
    asio::write(client, asio::buffer(frame));
    return read_reply(client);
  }
  std::string read_reply(asio::local::stream_protocol::socket& client) {
    client.non_blocking(true);
    std::string reply;
    for (int i = 0; i < 2000; ++i) {
      io_.run_for(std::chrono::milliseconds(5));
      char buffer[4096];
      boost::system::error_code error;
      const std::size_t n = client.read_some(asio::buffer(buffer), error);
      if (error == asio::error::would_block) continue;
      if (error) break;
      reply.append(buffer, n);
    }
    return reply.size() > 4 ? reply.substr(4) : reply;
  }

  TempFolder root_;
  fs::path folder_ = root_ / "run" / "korvel-ai-updater";
  fs::path path_ = folder_ / "control.sock";
  Config config_;
  JournalActions actions_{Journal(root_ / "state")};
  // No service manager to name the server: every peer is refused, which is answer enough.
  ControlHandler handler_{actions_, ControlSystem{root_ / "no-systemctl", root_ / "state"}};
  base::CancellationSource shutdown_;
  asio::io_context io_;
  std::future<base::Result<void>> done_;
};

const std::string kRefused =
    R"({"protocol":2,"transaction":null,"error":"UPDATER_SERVICE_REQUIRED"})";

TEST_F(ControlSocketTest, OwnerModesAndAnOldFileReplaced) {
  fs::create_directories(folder_);
  fs::permissions(folder_, static_cast<fs::perms>(0700));
  write_file(path_, "left over");
  start();
  ASSERT_TRUE(fs::is_socket(path_));
  struct stat status {};
  ASSERT_EQ(::stat(path_.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 0u);
  EXPECT_EQ(status.st_gid, 1234u);
  EXPECT_EQ(mode_of(path_), 0660u);
  EXPECT_EQ(mode_of(folder_), 0755u);
  EXPECT_EQ(exchange(), kRefused);
  EXPECT_EQ(exchange(), kRefused);
  EXPECT_EQ(outcome(), "ok");
  EXPECT_TRUE(fs::is_socket(path_));  // the next start replaces it
}

TEST_F(ControlSocketTest, RefusesAFolderNotRoots) {
  fs::create_directories(folder_);
  ASSERT_EQ(::chown(folder_.c_str(), 1234, 1234), 0);
  start();
  EXPECT_EQ(outcome(), "UPDATER_IPC_FAILED");
  EXPECT_FALSE(fs::exists(path_));
  // Nor one reached through a link.
  fs::remove(folder_);
  fs::create_directory(root_ / "elsewhere");
  fs::create_directory_symlink(root_ / "elsewhere", folder_);
  start();
  EXPECT_EQ(outcome(), "UPDATER_IPC_FAILED");
}

TEST_F(ControlSocketTest, AnAcceptWithoutDescriptorsIsTriedAgain) {
  start();
  ASSERT_TRUE(fs::is_socket(path_));
  asio::local::stream_protocol::socket client(io_);
  client.connect(asio::local::stream_protocol::endpoint(path_.string()));
  const std::string body = R"({"protocol":2,"request":{"command":"status"}})";
  asio::write(client, asio::buffer(std::string{0, 0, 0, static_cast<char>(body.size())} + body));

  // Every descriptor taken: the queued connection cannot be accepted for a while.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlimit lowered{256, limit.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> taken;
  for (int fd; (fd = ::dup(0)) >= 0;)
    taken.push_back(fd);
  io_.run_for(std::chrono::milliseconds(200));
  for (const int fd : taken)
    ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_FALSE(ended());
  EXPECT_EQ(read_reply(client), kRefused);
  EXPECT_EQ(outcome(), "ok");
}

}  // namespace
}  // namespace korvel::updater

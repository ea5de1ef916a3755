// Writes interrupted by SIGKILL and by a full file system, run in a helper process.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "korvel/platform/files.hpp"
#include "korvel/testing/files.hpp"
#include "korvel/testing/helper_program.hpp"
#include "rewrite_contents.hpp"
#include "test_support.hpp"

namespace korvel::platform {
namespace {

namespace fs = std::filesystem;
using korvel::testing::read_file;
using korvel::testing::TempFolder;
using testing::HelperProcess;
using testing::rewrite_content;

bool is_temporary_name(const std::string& name) {
  if (name.size() != 10 || !name.starts_with(".tmp")) return false;
  return std::all_of(name.begin() + 4, name.end(), [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

// A writer killed at any moment leaves the target whole: old or new, never a mix. A kill
// may leave its temporary behind (nothing runs after SIGKILL); those are counted to show
// that kills did land in the middle of writes, and removed by the start-up clean-up.
TEST(WriteFileAtomicCrashTest, KilledWriterNeverLeavesTornTarget) {
  TempFolder dir;
  const fs::path target = dir / "record.json";
  const std::string contents[2] = {rewrite_content(0), rewrite_content(1)};
  std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<int> kill_after_us(0, 3000);

  constexpr int kMinRounds = 20;
  constexpr int kMaxRounds = 300;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int rounds = 0;
  int interrupted_writes = 0;
  while (rounds < kMinRounds ||
         (rounds < kMaxRounds && std::chrono::steady_clock::now() < deadline)) {
    SCOPED_TRACE(rounds);
    ++rounds;
    HelperProcess writer({"rewrite", target.string()});
    ASSERT_EQ(writer.read_line(), "ready");
    // Not a synchronisation: the pause only spreads the kill over the writer's loop.
    std::this_thread::sleep_for(std::chrono::microseconds(kill_after_us(random)));
    const int status = writer.kill_and_wait();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "writer status " << status;

    const std::string content = read_file(target);
    ASSERT_TRUE(content == contents[0] || content == contents[1])
        << "torn target of " << content.size() << " bytes";
    int leftovers = 0;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      const std::string name = entry.path().filename().string();
      if (name == "record.json") continue;
      ASSERT_TRUE(is_temporary_name(name)) << name;
      ++leftovers;
    }
    // The clean-up run at start finds exactly what the kill left.
    ASSERT_EQ(remove_atomic_write_temporaries(dir.path()), static_cast<std::size_t>(leftovers));
    ASSERT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    interrupted_writes += leftovers;
  }
  RecordProperty("rounds", rounds);
  RecordProperty("interrupted_writes", interrupted_writes);
  EXPECT_GT(interrupted_writes, 0) << "no kill landed inside a write in " << rounds << " rounds";
}

// A 16 KiB tmpfs in the helper's own mount namespace: the write reports ENOSPC as
// storage-full, the old file stays whole and no temporary remains.
TEST(WriteFileAtomicCrashTest, FullFileSystemKeepsOldFile) {
  TempFolder dir;
  HelperProcess helper({"full-disk", dir.path().string()});
  const std::string output = helper.read_all();
  const int status = helper.wait();
  if (WIFEXITED(status) && WEXITSTATUS(status) == korvel::testing::kExitSkip)
    GTEST_SKIP() << "no private mount namespace: " << output;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;

  EXPECT_EQ(output,
            "replace errno=28 storage_full=1 old_intact=1\n"
            "create errno=28 storage_full=1 exists=0\n"
            "temporaries=0\n");
  // The tmpfs lived only in the helper's namespace.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace korvel::platform

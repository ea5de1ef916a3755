// Writes interrupted by SIGKILL and by a full file system, run in a helper process.
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <string>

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

// How a traced writer run ended.
struct TracedRun {
  bool skipped = false;  // this machine does not allow tracing
  bool killed = false;   // killed at the asked stop; false when it ended on its own first
};

// Starts the traced writer and kills it at its `stop`th system-call stop (entries and exits
// both count) of the second write.
TracedRun write_killed_at(const fs::path& target, int stop) {
  HelperProcess writer({"traced-write", target.string()});
  const std::string line = writer.read_line();
  if (line.starts_with("no tracing")) {
    EXPECT_EQ(WEXITSTATUS(writer.wait()), korvel::testing::kExitSkip);
    return {.skipped = true};
  }
  EXPECT_EQ(line, "ready");
  int status = writer.wait_change();
  EXPECT_TRUE(WIFSTOPPED(status) && WSTOPSIG(status) == SIGSTOP) << "status " << status;
  EXPECT_EQ(
      ::ptrace(PTRACE_SETOPTIONS, writer.pid(), nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL),
      0);
  int deliver = 0;  // a signal the writer got meanwhile, passed on
  for (int seen = 0;;) {
    EXPECT_EQ(::ptrace(PTRACE_SYSCALL, writer.pid(), nullptr, deliver), 0);
    status = writer.wait_change();
    if (!WIFSTOPPED(status)) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
      return {};
    }
    deliver = 0;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      deliver = WSTOPSIG(status);
    } else if (++seen == stop) {
      status = writer.kill_and_wait();
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
      return {.killed = true};
    }
  }
}

// A writer killed at any system call of a replacing write leaves the target whole: the old
// content up to the rename, the new one from there on, never a mix. Before the rename a
// kill may leave the temporary behind (nothing runs after SIGKILL); after it none is left.
TEST(WriteFileAtomicCrashTest, WriterKilledAtEverySystemCallLeavesOldOrNew) {
  TempFolder dir;
  const fs::path target = dir / "record.json";
  const std::string contents[2] = {rewrite_content(0), rewrite_content(1)};

  int kills = 0;
  int interrupted_writes = 0;  // kills that left a temporary
  bool replaced = false;
  for (int stop = 1;; ++stop) {
    SCOPED_TRACE(::testing::Message() << "killed at system-call stop " << stop);
    const TracedRun run = write_killed_at(target, stop);
    if (run.skipped) GTEST_SKIP() << "this machine does not let a test trace its helper";
    if (HasFailure()) return;

    const std::string content = read_file(target);
    ASSERT_TRUE(content == contents[0] || content == contents[1])
        << "torn target of " << content.size() << " bytes";
    const bool is_new = content == contents[1];
    ASSERT_TRUE(is_new || !replaced) << "the old content came back after a later kill";
    replaced = is_new;

    int temporaries = 0;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      const std::string name = entry.path().filename().string();
      if (name == "record.json") continue;
      ASSERT_TRUE(is_temporary_name(name)) << name;
      ++temporaries;
    }
    ASSERT_LE(temporaries, 1);
    if (is_new) {
      EXPECT_EQ(temporaries, 0) << "a temporary outlived the rename";
    }
    // The clean-up run at start finds exactly what the kill left.
    ASSERT_EQ(remove_atomic_write_temporaries(dir.path()), static_cast<std::size_t>(temporaries));
    ASSERT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    interrupted_writes += temporaries;
    if (!run.killed) {
      EXPECT_TRUE(is_new) << "the write ran to its end";
      break;
    }
    ++kills;
  }
  RecordProperty("kills", kills);
  RecordProperty("interrupted_writes", interrupted_writes);
  // The temporary exists from its creation to the rename: kills there leave it.
  EXPECT_GT(interrupted_writes, 0);
  EXPECT_LT(interrupted_writes, kills);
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

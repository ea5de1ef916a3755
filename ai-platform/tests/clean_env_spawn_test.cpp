/*
 * Starts real child processes through spawn_with_clean_env and checks what each one received:
 * environment, folder, process group, arguments and output pipes. Tests of successful runs mostly
 * go through `start`, which drives a coroutine on its own io_context until the child has ended,
 * then hands back the pid with the collected output and exit status. The helper program describes
 * itself in text lines, which the tests pick apart. Tests of refused paths and failed starts call
 * the spawn function directly and also check that no child process remains.
 */
#include "korvel/platform/clean_env_spawn.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "child_test_support.hpp"
#include "korvel/testing/files.hpp"

namespace korvel::platform {
namespace {

using namespace testing;
using boost::asio::awaitable;
using boost::asio::io_context;
using korvel::testing::TempFolder;

// The pid stays 0 when the spawn itself failed; `finished` then carries the spawn error in place
// of an exit status.
struct Started {
  std::uint32_t pid = 0;
  Finished finished;
};

// The parameters are taken by value because the coroutine frame must own them: a reference could
// outlive its argument while the coroutine is suspended.
awaitable<Started> start_and_finish(std::filesystem::path executable,
                                    std::vector<std::string> arguments) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto spawned = spawn_with_clean_env(executor, executable, arguments, true);
  // A failed spawn is folded into the normal result, so the status assertion in a test fails with
  // that error.
  if (!spawned) co_return Started{0, Finished{std::unexpected(spawned.error()), {}, {}}};
  // Awaited apart from the aggregate: GCC 12 destroys a co_await result inside braces twice.
  Finished finished = co_await finish(spawned->process);
  co_return Started{spawned->pid, std::move(finished)};
}

// Each call uses a new io_context, so no work is carried over from an earlier child. An empty
// result from `run` turns into an exception, which GoogleTest reports as a failure, so callers can
// use the return value without checking it.
Started start(const std::filesystem::path& executable, std::vector<std::string> arguments) {
  io_context io;
  auto started = run(io, start_and_finish(executable, std::move(arguments)));
  if (!started) throw std::runtime_error("child did not finish in time");
  return std::move(*started);
}

// Keeps the order of the report, so a comparison with a vector checks order and duplicates too.
// For example, "env=TMP=/x" gives "TMP=/x": the four characters of the prefix go, and the later
// equals sign stays.
std::vector<std::string> environment_of(const std::string& report) {
  std::vector<std::string> environment;
  for (const std::string& line : lines(report))
    if (line.starts_with("env=")) environment.push_back(line.substr(4));
  return environment;
}

// The helper copied into a folder of its own, so its folder is known and distinct.
class CopiedHelper {
 public:
  CopiedHelper() : program_(folder_.path() / "engine") {
    std::filesystem::copy_file(helper_program(), program_);
    // Replaces the whole mode with read, write and execute for the owner, so the copy can be
    // started whatever mode it was copied with.
    std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
  }
  const std::filesystem::path& folder() const { return folder_.path(); }
  const std::filesystem::path& program() const { return program_; }

 private:
  // Must stay declared before program_: members are initialized in declaration order, and program_
  // is built from this folder's path.
  TempFolder folder_;
  std::filesystem::path program_;
};

// The lists are compared whole, so a variable that slips through fails the test as surely as a
// missing one. LANG, HOME and KORVEL_SECRET are set here but must not arrive.
TEST(CleanEnvSpawnTest, ChildGetsOnlyTheKeptVariablesInTheirOrder) {
  CopiedHelper helper;  // before TMP changes below
  ScopedEnv path("PATH", "/usr/bin:/bin");
  ScopedEnv lang("LANG", "C.UTF-8");
  ScopedEnv home("HOME", "/root");
  ScopedEnv secret("KORVEL_SECRET", "hunter2");
  // Null means the variable is absent, and the child must not see it. The empty variable on the
  // next line differs: it must arrive as a name with nothing after the equals sign.
  ScopedEnv cuda("CUDA_VISIBLE_DEVICES", nullptr);
  ScopedEnv vulkan("GGML_VK_VISIBLE_DEVICES", "");  // set but empty
  ScopedEnv tmp("TMP", "/var/tmp/engine");
  ScopedEnv library("LD_LIBRARY_PATH", "/opt/engine/lib");
  // Cleared so that a value from the machine running the tests cannot add an entry to the exact
  // lists below.
  ScopedEnv root("SystemRoot", nullptr);
  ScopedEnv windir("WINDIR", nullptr);
  ScopedEnv files("ProgramFiles", nullptr);
  ScopedEnv files64("ProgramW6432", nullptr);
  ScopedEnv temp("TEMP", nullptr);

  Started first = start(helper.program(), {"report"});
  ASSERT_EQ(first.finished.status, ExitStatus::exited(0));
  EXPECT_EQ(
      environment_of(first.finished.out),
      (std::vector<std::string>{"PATH=/usr/bin:/bin", "TMP=/var/tmp/engine",
                                "LD_LIBRARY_PATH=/opt/engine/lib", "GGML_VK_VISIBLE_DEVICES="}));

  // The environment is read at each call: a change reaches the next child.
  ScopedEnv cuda_now("CUDA_VISIBLE_DEVICES", "1");
  // The second list has no PATH entry at all, not an empty one. CUDA_VISIBLE_DEVICES was set last
  // yet is expected before GGML_VK_VISIBLE_DEVICES, so the order does not follow the order of
  // setting.
  ScopedEnv path_now("PATH", nullptr);
  Started second = start(helper.program(), {"report"});
  ASSERT_EQ(second.finished.status, ExitStatus::exited(0));
  EXPECT_EQ(environment_of(second.finished.out),
            (std::vector<std::string>{"TMP=/var/tmp/engine", "LD_LIBRARY_PATH=/opt/engine/lib",
                                      "CUDA_VISIBLE_DEVICES=1", "GGML_VK_VISIBLE_DEVICES="}));
}

TEST(CleanEnvSpawnTest, ChildRunsInItsOwnFolderAndLeadsItsOwnGroup) {
  CopiedHelper helper;
  const std::string folder = helper.folder().string();
  // Resolved first because the temporary folder may be reached through a symbolic link, while a
  // process sees its working directory with links resolved.
  const std::string expected_cwd = std::filesystem::canonical(helper.folder()).string();
  // Written differently, the path names the same folder.
  for (const std::string& executable :
       {folder + "/engine", folder + "/./engine", folder + "//engine"}) {
    SCOPED_TRACE(executable);
    Started started = start(executable, {"report"});
    ASSERT_EQ(started.finished.status, ExitStatus::exited(0));
    EXPECT_EQ(field(started.finished.out, "cwd"), expected_cwd);
    // The reported pid must be the helper itself, not some process in between. The group id on the
    // next line equals the same pid, which is what makes the child the leader of its group.
    EXPECT_EQ(field(started.finished.out, "pid"), std::to_string(started.pid));
    EXPECT_EQ(field(started.finished.out, "pgid"), std::to_string(started.pid));
    EXPECT_EQ(started.finished.err, "");
  }
}

// The empty argument and the one with a space would be lost or split if a shell or a joined
// command line stood in between. The first line expected is the full program path, passed as
// argument zero.
TEST(CleanEnvSpawnTest, ArgumentsPassInOrderWithNoneAdded) {
  Started started = start(helper_program(), {"args", "--list-devices", "", "a b"});
  ASSERT_EQ(started.finished.status, ExitStatus::exited(0));
  EXPECT_EQ(
      lines(started.finished.out),
      (std::vector<std::string>{helper_program().string(), "args", "--list-devices", "", "a b"}));
}

// With capture off, all three pipes are null, so there is nothing to collect and the test waits on
// the process directly. The exit status 4 shows that the child still ran to its end.
TEST(CleanEnvSpawnTest, WithoutCaptureTheOutputGoesNowhere) {
  io_context io;
  auto spawned =
      spawn_with_clean_env(io.get_executor(), helper_program(), {"echo", "o", "e", "4"}, false);
  ASSERT_TRUE(spawned);
  EXPECT_EQ(spawned->process.stdin_pipe(), nullptr);
  EXPECT_EQ(spawned->process.stdout_pipe(), nullptr);
  EXPECT_EQ(spawned->process.stderr_pipe(), nullptr);
  auto status = run(io, spawned->process.async_wait());
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, ExitStatus::exited(4));
}

// The spellings of the root folder have no program name below a parent, and the others are
// relative. Each gets the same fixed error, and none may leave a child behind.
TEST(CleanEnvSpawnTest, RefusesPathsWithoutAParentOrNotAbsolute) {
  io_context io;
  for (const char* executable :
       {"", "/", "//", "/.", "korvel_child_helper", "bin/engine", "./engine", "../engine"}) {
    SCOPED_TRACE(executable);
    auto spawned = spawn_with_clean_env(io.get_executor(), executable, {"exit", "0"}, true);
    ASSERT_FALSE(spawned);
    EXPECT_EQ(spawned.error(), IoError::fixed(IoErrorKind::other, kInvalidExecutable));
    EXPECT_TRUE(has_no_children());
  }
}

TEST(CleanEnvSpawnTest, StartFailuresReturnTheSystemError) {
  TempFolder folder;
  const auto plain_file = folder.path() / "not-executable";
  // The mode set next has no execute bit, so starting the file fails with EACCES. This holds for
  // root as well, who needs at least one execute bit to run a file.
  korvel::testing::write_file(plain_file, "#!/bin/sh\n");
  ::chmod(plain_file.c_str(), 0644);
  struct Case {
    std::filesystem::path executable;
    int error;
  };
  // The second path lacks its folder too, so even the directory the child would run in does not
  // exist; the error must still be ENOENT.
  const Case cases[] = {
      {folder.path() / "llama-server", ENOENT},
      {folder.path() / "missing" / "llama-server", ENOENT},
      {plain_file, EACCES},
  };
  io_context io;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.executable);
    auto spawned = spawn_with_clean_env(io.get_executor(), c.executable, {}, true);
    ASSERT_FALSE(spawned);
    EXPECT_EQ(spawned.error(), IoError::from_errno(c.error));
    EXPECT_TRUE(has_no_children());
  }
}

// Plain process numbers, because the process handle is already gone when the test looks at them.
struct Dropped {
  pid_t pid = 0;
  pid_t grandchild = 0;
};

awaitable<Dropped> drop_engine_with_grandchild() {
  // The executor first: GCC 12 breaks on a braced list in a full expression with co_await.
  auto executor = co_await boost::asio::this_coro::executor;
  auto spawned = spawn_with_clean_env(executor, helper_program(), {"grandchild"}, true);
  if (!spawned) throw std::runtime_error("spawn failed");
  // Waiting for this number proves that the grandchild is running before the handle is dropped.
  // Without it the engine could be ended before it had started one, and the group check would
  // prove nothing.
  const pid_t grandchild = co_await read_grandchild(spawned->process);
  // The handle goes out of scope here, with the engine and its grandchild running.
  co_return Dropped{static_cast<pid_t>(spawned->pid), grandchild};
}

TEST(CleanEnvSpawnTest, DroppingARunningEngineEndsItsWholeGroup) {
  io_context io;
  // `run` returns once the release's reaping is done.
  auto dropped = run(io, drop_engine_with_grandchild());
  ASSERT_TRUE(dropped);
  // Checked before the number is used below, where zero or a negative value would not name a
  // single process.
  ASSERT_GT(dropped->grandchild, 0);
  // Two separate conditions: the engine is not left as a zombie of this process, and it no longer
  // shows up in the process table.
  EXPECT_FALSE(is_unreaped_child(dropped->pid));
  EXPECT_FALSE(process_state(dropped->pid));
  EXPECT_TRUE(has_no_children());
  // The grandchild now belongs to another parent, which reaps it in its own time.
  EXPECT_TRUE(eventually([&] { return is_dead(dropped->grandchild); }));
}

}  // namespace
}  // namespace korvel::platform

// The updater's side of the chat lock protocol in a folder of the test's: the lock files it
// makes and refuses, the close wait against chat programs played by locks of the test's own
// (a manual clock moves the time), the process check against real processes named like the
// chat program, the start times of processes, and the guard child run as the program runs it.
#include "service/chat_coordination.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "korvel/testing/files.hpp"
#include "korvel/testing/results.hpp"
#include "korvel/testing/run_program.hpp"

namespace korvel::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvel::testing::code_of;
using korvel::testing::mode_of;
using korvel::testing::TempFolder;
using korvel::testing::write_file;

// A lock of the test's on one of the files: its own open file description, as another
// process would hold it.
class Hold {
 public:
  Hold(const fs::path& file, int operation) : fd_(::open(file.c_str(), O_RDONLY | O_CLOEXEC)) {
    taken = fd_.valid() && ::flock(fd_.get(), operation | LOCK_NB) == 0;
  }
  void release() { fd_.reset(); }
  bool taken = false;

 private:
  base::UniqueFd fd_;
};

// Whether a lock of `operation` on the file can be had now (and lets go of it at once).
bool lockable(const fs::path& file, int operation) {
  Hold probe(file, operation);
  return probe.taken;
}

// A chat program's moves in one folder.
struct ChatFolder {
  TempFolder temp;
  fs::path folder = temp.path();
  fs::path entry = folder / "chat-entry.lock";
  fs::path running = folder / "chat-running.lock";
  fs::path refused = folder / "chat-refused.lock";

  void make_lock_files() {
    for (const auto& file : {entry, running, refused})
      write_file(file, "");
  }
  bool all_free() const {
    return lockable(entry, LOCK_EX) && lockable(running, LOCK_EX) && lockable(refused, LOCK_EX);
  }
};

// Runs the coordination on a thread of its own against a manual clock.
struct Coordination {
  base::ManualClock clock;
  ChatWaitTimes times;
  std::future<base::Result<ChatLocks>> outcome;

  explicit Coordination(const fs::path& folder) {
    times.clock = &clock;
    outcome =
        std::async(std::launch::async, [this, folder] { return coordinate_chat(folder, times); });
  }
  // Lets the coordination reach its next sleep, does `meanwhile`, then moves the time on.
  void next_pass(std::chrono::milliseconds step = 250ms,
                 const std::function<void()>& meanwhile = {}) {
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    if (meanwhile) meanwhile();
    clock.advance(step);
  }
  bool done() { return outcome.wait_for(0s) == std::future_status::ready; }
};

TEST(ChatCoordinationTest, LockFilesAreMadeOrResetAndLinkedOnesRefused) {
  struct Case {
    std::string name;
    std::function<void(ChatFolder&)> arrange;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"none yet", [](ChatFolder&) {}, "ok"},
      {"existing, other modes",
       [](ChatFolder& f) {
         f.make_lock_files();
         ::chmod(f.entry.c_str(), 0600);
         ::chmod(f.refused.c_str(), 0666);
       },
       "ok"},
      {"a symbolic link",
       [](ChatFolder& f) {
         write_file(f.folder / "elsewhere", "");
         fs::create_symlink(f.folder / "elsewhere", f.running);
       },
       "UPDATE_INSTALLATION_UNSAFE"},
      {"a dangling symbolic link",
       [](ChatFolder& f) { fs::create_symlink(f.folder / "nowhere", f.refused); },
       "UPDATE_INSTALLATION_UNSAFE"},
      {"a second hard link",
       [](ChatFolder& f) {
         f.make_lock_files();
         fs::create_hard_link(f.entry, f.folder / "other-name");
       },
       "UPDATE_INSTALLATION_UNSAFE"},
      {"a folder in its place", [](ChatFolder& f) { fs::create_directory(f.entry); },
       "UPDATE_INSTALLATION_UNSAFE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChatFolder f;
    c.arrange(f);
    auto locks = coordinate_chat(f.folder);
    ASSERT_EQ(code_of(locks), c.code);
    if (!locks) {
      // Nothing held, nothing left locked.
      EXPECT_TRUE(!fs::is_regular_file(fs::symlink_status(f.entry)) || lockable(f.entry, LOCK_EX));
      continue;
    }
    for (const auto& file : {f.entry, f.running, f.refused})
      EXPECT_EQ(mode_of(file) & 0777, 0644u);
    // Entry and running held exclusive; the refusal file open, not locked.
    EXPECT_FALSE(lockable(f.entry, LOCK_SH));
    EXPECT_FALSE(lockable(f.running, LOCK_SH));
    EXPECT_TRUE(lockable(f.refused, LOCK_SH));
    EXPECT_EQ(::fcntl(locks->entry.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    *locks = ChatLocks{};
    EXPECT_TRUE(f.all_free());
  }
}

TEST(ChatCoordinationTest, AFolderReachedThroughALinkIsUnsafe) {
  ChatFolder f;
  const fs::path linked =
      f.temp.path().parent_path() / ("link-" + f.temp.path().filename().string());
  fs::create_directory_symlink(f.folder, linked);
  EXPECT_EQ(code_of(coordinate_chat(linked)), "UPDATE_INSTALLATION_UNSAFE");
  EXPECT_EQ(code_of(coordinate_chat(f.folder / "missing")), "UPDATE_INSTALLATION_UNSAFE");
  fs::remove(linked);
}

// The close wait, pass by pass: a chat program that closes, one that never does, one whose
// user refuses midway. Every failure lets go of everything.
TEST(ChatCoordinationTest, CloseWaitEndsByClosingTimeoutOrRefusal) {
  {
    SCOPED_TRACE("no chat program: at once, without a sleep");
    ChatFolder f;
    Coordination run(f.folder);
    ASSERT_EQ(code_of(run.outcome.get()), "ok");
    EXPECT_EQ(run.clock.sleepers(), 0u);
  }
  {
    SCOPED_TRACE("closes after 10 s");
    ChatFolder f;
    f.make_lock_files();
    Hold chat(f.running, LOCK_SH);
    ASSERT_TRUE(chat.taken);
    Coordination run(f.folder);
    for (int pass = 1; pass < 40; ++pass)
      run.next_pass();
    EXPECT_FALSE(run.done());
    run.next_pass(250ms, [&] { chat.release(); });
    auto locks = run.outcome.get();
    ASSERT_EQ(code_of(locks), "ok");
    EXPECT_FALSE(lockable(f.running, LOCK_SH));
  }
  {
    SCOPED_TRACE("never closes: the deadline at 120 s");
    ChatFolder f;
    f.make_lock_files();
    Hold chat(f.running, LOCK_SH);
    Coordination run(f.folder);
    run.next_pass(119s);
    EXPECT_FALSE(run.done());
    run.next_pass(1s);
    EXPECT_EQ(code_of(run.outcome.get()), "UPDATE_CHAT_CLOSE_TIMEOUT");
    chat.release();
    EXPECT_TRUE(f.all_free());
  }
  {
    SCOPED_TRACE("a refusal midway ends it at the next pass");
    ChatFolder f;
    f.make_lock_files();
    Hold chat(f.running, LOCK_SH);
    Coordination run(f.folder);
    run.next_pass();
    std::optional<Hold> refusal;
    run.next_pass(250ms, [&] { refusal.emplace(f.refused, LOCK_SH); });
    EXPECT_TRUE(refusal->taken);
    EXPECT_EQ(code_of(run.outcome.get()), "UPDATE_CHAT_REFUSED");
    chat.release();
    refusal.reset();
    EXPECT_TRUE(f.all_free());
  }
}

// The entry lock: a chat program's moment of shared hold only delays the coordination; a
// holder that keeps it, such as a second coordinator, makes it busy.
TEST(ChatCoordinationTest, EntryLockHeldBrieflyOrByAnotherCoordinator) {
  {
    SCOPED_TRACE("a chat program's check");
    ChatFolder f;
    f.make_lock_files();
    Hold check(f.entry, LOCK_SH);
    Coordination run(f.folder);
    run.next_pass(5ms);
    run.next_pass(5ms, [&] { check.release(); });
    EXPECT_EQ(code_of(run.outcome.get()), "ok");
  }
  {
    SCOPED_TRACE("a second coordinator");
    ChatFolder f;
    auto first = coordinate_chat(f.folder);
    ASSERT_EQ(code_of(first), "ok");
    Coordination run(f.folder);
    for (int retry = 1; retry < 20; ++retry)
      run.next_pass(5ms);
    EXPECT_EQ(code_of(run.outcome.get()), "UPDATE_CHAT_COORDINATION_BUSY");
    EXPECT_EQ(code_of(open_chat_locks(f.folder)), "UPDATE_CHAT_COORDINATION_BUSY");
    // The first still holds both of its locks.
    EXPECT_FALSE(lockable(f.running, LOCK_SH));
  }
}

// A process of the test's: a copy of sleep under the chat program's name, or a fork of this
// test renamed (its executable is the test's), or such a fork ended and not reaped.
class Process {
 public:
  static Process running_program(const fs::path& program) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(program.c_str(), program.c_str(), "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return Process(pid);
  }
  static Process renamed(const char* name, bool zombie) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return Process(-1);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_NAME, name);
      if (!zombie) {
        char byte;
        (void)::read(ends[0], &byte, 1);
      }
      ::_exit(0);
    }
    ::close(ends[0]);
    Process process(pid);
    process.release_ = base::UniqueFd(ends[1]);
    if (zombie) {
      siginfo_t info{};
      ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    } else {
      // Until it carries its name.
      for (std::string comm; comm != std::string(name) + "\n";)
        comm = korvel::testing::read_file("/proc/" + std::to_string(pid) + "/comm");
    }
    return process;
  }
  Process(Process&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), release_(std::move(other.release_)) {}
  ~Process() { end(); }
  pid_t pid() const { return pid_; }
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  explicit Process(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  base::UniqueFd release_;
};

// The process check reads the whole process table, where other tests on this machine run
// chat programs of their own (in mount namespaces whose files this one cannot resolve). A test
// of it runs itself once more in a process table of its own: true in that run, false in the
// first one, which reports the inner run's outcome.
bool in_own_process_table() {
  if (std::getenv("KORVEL_OWN_PROCESS_TABLE") != nullptr) return true;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const auto run = korvel::testing::run_program(
      "/usr/bin/unshare",
      {"--pid", "--fork", "--mount", "--mount-proc", "/usr/bin/env", "KORVEL_OWN_PROCESS_TABLE=1",
       self, std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("[  PASSED  ] 1 test."), std::string::npos) << run.out;
  return false;
}

void install_chat_program(const fs::path& folder) {
  fs::copy_file("/bin/sleep", folder / "korvel-ai-chat");
  ::chmod((folder / "korvel-ai-chat").c_str(), 0755);
}

TEST(ChatCoordinationTest, ProcessesOfTheChatExecutableAreFoundByNameAndFile) {
  if (!in_own_process_table()) return;
  ChatFolder f;
  install_chat_program(f.folder);
  const fs::path chat = f.folder / "korvel-ai-chat";
  {
    Process other = Process::renamed("KORVEL-AI-CHAT", false);
    Process unrelated = Process::renamed("korvel-ai-chat2", false);
    const auto none = find_chat_processes(chat);
    ASSERT_EQ(code_of(none), "ok");
    EXPECT_TRUE(none->empty());

    Process real = Process::running_program(chat);
    for (std::string comm; comm != "korvel-ai-chat\n";)
      comm = korvel::testing::read_file("/proc/" + std::to_string(real.pid()) + "/comm");
    const auto found = find_chat_processes(chat);
    ASSERT_EQ(code_of(found), "ok");
    EXPECT_EQ(*found, std::vector<std::uint32_t>{static_cast<std::uint32_t>(real.pid())});
  }
  {
    Process zombie = Process::renamed("korvel-ai-chat", true);
    EXPECT_EQ(code_of(find_chat_processes(chat)), "UPDATE_CHAT_IDENTITY_UNAVAILABLE");
  }
  EXPECT_EQ(code_of(find_chat_processes(f.folder / "missing" / "korvel-ai-chat")),
            "UPDATE_CHAT_IDENTITY_UNAVAILABLE");
}

// After the running lock, the coordination waits for processes of the chat executable on the
// same deadline; without that executable it does not look.
TEST(ChatCoordinationTest, ProcessCheckAfterTheLocks) {
  if (!in_own_process_table()) return;
  {
    SCOPED_TRACE("a chat process ending after its lock");
    ChatFolder f;
    install_chat_program(f.folder);
    Process chat = Process::running_program(f.folder / "korvel-ai-chat");
    for (std::string comm; comm != "korvel-ai-chat\n";)
      comm = korvel::testing::read_file("/proc/" + std::to_string(chat.pid()) + "/comm");
    Coordination run(f.folder);
    run.next_pass();
    EXPECT_FALSE(run.done());
    run.next_pass(250ms, [&] { chat.end(); });
    EXPECT_EQ(code_of(run.outcome.get()), "ok");
  }
  {
    SCOPED_TRACE("still running at the deadline, counted from the start of the close wait");
    ChatFolder f;
    f.make_lock_files();
    install_chat_program(f.folder);
    Process chat = Process::running_program(f.folder / "korvel-ai-chat");
    for (std::string comm; comm != "korvel-ai-chat\n";)
      comm = korvel::testing::read_file("/proc/" + std::to_string(chat.pid()) + "/comm");
    Hold lock(f.running, LOCK_SH);
    Coordination run(f.folder);
    run.next_pass(100s, [&] { lock.release(); });
    run.next_pass(19s);
    EXPECT_FALSE(run.done());
    run.next_pass(1s);
    EXPECT_EQ(code_of(run.outcome.get()), "UPDATE_CHAT_STILL_RUNNING");
    EXPECT_TRUE(f.all_free());
  }
  {
    SCOPED_TRACE("no executable: a process of that name is not looked at");
    ChatFolder f;
    Process zombie = Process::renamed("korvel-ai-chat", true);
    EXPECT_EQ(code_of(coordinate_chat(f.folder)), "ok");
  }
  {
    SCOPED_TRACE("one that cannot be identified");
    ChatFolder f;
    install_chat_program(f.folder);
    Process zombie = Process::renamed("korvel-ai-chat", true);
    EXPECT_EQ(code_of(coordinate_chat(f.folder)), "UPDATE_CHAT_IDENTITY_UNAVAILABLE");
    EXPECT_TRUE(f.all_free());
  }
}

TEST(ChatCoordinationTest, StartTimesTellProcessesApart) {
  const auto own = process_start_time(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(process_start_time(static_cast<std::uint32_t>(::getpid())), own);
  EXPECT_LE(*own, static_cast<std::uint64_t>(std::time(nullptr)));
  EXPECT_GT(*own, 1'000'000'000u);
  EXPECT_FALSE(process_start_time(0).has_value());
  Process zombie = Process::renamed("ended", true);
  EXPECT_FALSE(process_start_time(static_cast<std::uint32_t>(zombie.pid())).has_value());
  const auto gone = static_cast<std::uint32_t>(zombie.pid());
  zombie.end();
  EXPECT_FALSE(process_start_time(gone).has_value());
}

// The guard child as the program runs it: "ready" once the locks are held, then it holds them
// until the installer has gone; for another start time it takes nothing.
TEST(ChatCoordinationTest, GuardChildHoldsTheLocksWhileTheInstallerLives) {
  ChatFolder f;
  Process installer = Process::renamed("installer", false);
  const auto start = process_start_time(static_cast<std::uint32_t>(installer.pid()));
  ASSERT_TRUE(start.has_value());

  const auto run_guard = [&](std::uint64_t start_time, int out) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out, 1);
      const std::string pid_text = std::to_string(installer.pid());
      const std::string start_text = std::to_string(start_time);
      ::execl(KORVEL_UPDATER_PROGRAM, KORVEL_UPDATER_PROGRAM, "--chat-guard-child",
              f.folder.c_str(), pid_text.c_str(), start_text.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  };
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  base::UniqueFd reader(ends[0]);
  base::UniqueFd writer(ends[1]);

  const pid_t wrong = run_guard(*start + 1, writer.get());
  int status = 0;
  ASSERT_EQ(::waitpid(wrong, &status, 0), wrong);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_FALSE(fs::exists(f.entry));

  const pid_t guard = run_guard(*start, writer.get());
  writer.reset();
  std::string line;
  for (char c = 0; c != '\n' && ::read(reader.get(), &c, 1) == 1;)
    line += c;
  EXPECT_EQ(line, "ready\n");
  EXPECT_FALSE(lockable(f.entry, LOCK_SH));
  EXPECT_FALSE(lockable(f.running, LOCK_SH));
  installer.end();
  ASSERT_EQ(::waitpid(guard, &status, 0), guard);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(f.all_free());
}

}  // namespace
}  // namespace korvel::updater

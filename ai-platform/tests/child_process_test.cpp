/*
 * Starts real child processes through spawn_process and checks how they end, what they inherit,
 * which signals reach them and what releasing a handle does. Most scenarios are a coroutine that
 * drives the child and a test that runs it on an io_context and judges the result. helper()
 * prepares a call to the helper program, whose first argument selects its behaviour. Children are
 * started both with and without a death signal, because the two are launched differently and must
 * behave alike.
 */
#include "korvel/platform/child_process.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <mutex>

#include "child_test_support.hpp"
#include "korvel/testing/files.hpp"

namespace korvel::platform {
namespace {

using namespace testing;
using boost::asio::awaitable;
using boost::asio::io_context;
using boost::asio::use_awaitable;
using korvel::testing::TempFolder;

// Both outputs are piped so that finish() can collect them; stdin keeps its default, which the
// "cat" test shows to read as an immediate end of input.
SpawnOptions helper(std::vector<std::string> arguments) {
  SpawnOptions options;
  options.program = helper_program();
  options.arguments = std::move(arguments);
  options.stdout_mode = Stdio::pipe;
  options.stderr_mode = Stdio::pipe;
  return options;
}

// Starts the child and reads it to its end.
awaitable<Finished> spawn_and_finish(SpawnOptions options) {
  // The child's pipes are tied to the executor that runs this coroutine.
  auto executor = co_await boost::asio::this_coro::executor;
  auto child = spawn_process(executor, options);
  // A refused start is reported in the status field, so callers check one place for both kinds of
  // failure.
  if (!child) co_return Finished{std::unexpected(child.error()), {}, {}};
  co_return co_await finish(*child);
}

// Blocks the calling test and uses an io_context of its own, so nothing carries over from one call
// to the next. No result from run() becomes an exception, which fails the test.
Finished run_helper(SpawnOptions options) {
  io_context io;
  auto finished = run(io, spawn_and_finish(std::move(options)));
  if (!finished) throw std::runtime_error("child did not finish in time");
  return std::move(*finished);
}

TEST(ChildProcessTest, ReportsHowTheChildEnded) {
  struct Case {
    std::vector<std::string> arguments;
    ExitStatus expected;
  };
  // Covers both ways to end: an exit code and a signal. SIGKILL is included because the child
  // cannot handle or ignore it.
  const Case cases[] = {
      {{"exit", "0"}, ExitStatus::exited(0)},
      {{"exit", "3"}, ExitStatus::exited(3)},
      {{"raise", "15"}, ExitStatus::killed(SIGTERM)},
      {{"raise", "9"}, ExitStatus::killed(SIGKILL)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments[0] + " " + c.arguments[1]);
    Finished finished = run_helper(helper(c.arguments));
    ASSERT_TRUE(finished.status.has_value()) << finished.status.error().message();
    EXPECT_EQ(*finished.status, c.expected);
    // Success means exit code 0 alone, so a child killed by a signal must not count as successful.
    EXPECT_EQ(finished.status->success(), c.expected == ExitStatus::exited(0));
  }
}

awaitable<std::pair<IoResult<ExitStatus>, IoResult<ExitStatus>>> wait_twice(SpawnOptions options) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto child = spawn_process(executor, options);
  if (!child) co_return std::pair{std::unexpected(child.error()), std::unexpected(child.error())};
  auto first = co_await child->async_wait();
  // A process can be reaped just once, so this second answer has to come from what the handle
  // remembers.
  auto second = co_await child->async_wait();
  co_return std::pair{first, second};
}

TEST(ChildProcessTest, LaterWaitsReturnTheSameStatus) {
  io_context io;
  auto result = run(io, wait_twice(helper({"exit", "7"})));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->first, ExitStatus::exited(7));
  EXPECT_EQ(result->second, ExitStatus::exited(7));
}

TEST(ChildProcessTest, PassesArgumentsAsGiven) {
  // A shell would drop, split or expand these, so getting them back unchanged shows that none is
  // involved.
  const std::vector<std::string> arguments = {"args", "", "two words", "$HOME", "*", "a\"b"};
  Finished plain = run_helper(helper(arguments));
  // The helper prints argv[0] first, and by default that is the program's path.
  std::vector<std::string> expected = {helper_program().string()};
  expected.insert(expected.end(), arguments.begin(), arguments.end());
  EXPECT_EQ(lines(plain.out), expected);

  SpawnOptions named = helper(arguments);
  // Changes only the name the child sees; the program that is started stays the same.
  named.argv0 = "engine";
  expected[0] = "engine";
  EXPECT_EQ(lines(run_helper(named).out), expected);
}

TEST(ChildProcessTest, ChildGetsExactlyTheGivenEnvironmentAndFolder) {
  // Gives this process variables that would show up in the child if its environment were
  // inherited.
  ScopedEnv home("HOME", "/root");
  ScopedEnv path("PATH", "/usr/bin:/bin");
  TempFolder folder;
  SpawnOptions options = helper({"report"});
  // The names are out of order, one value is empty and one holds "=", so the comparison below also
  // covers order and splitting.
  options.environment = {{"B", "2"}, {"EMPTY", ""}, {"A", "x=y"}};
  options.working_directory = folder.path();

  Finished finished = run_helper(options);
  ASSERT_EQ(finished.status, ExitStatus::exited(0));
  std::vector<std::string> environment;
  for (const std::string& line : lines(finished.out))
    if (line.starts_with("env=")) environment.push_back(line.substr(4));
  EXPECT_EQ(environment, (std::vector<std::string>{"B=2", "EMPTY=", "A=x=y"}));
  // getcwd reports the resolved path, so the temporary folder has to be resolved too before
  // comparing.
  EXPECT_EQ(field(finished.out, "cwd"), std::filesystem::canonical(folder.path()).string());
  // Without a group of its own the child stays in this program's group.
  EXPECT_EQ(field(finished.out, "pgid"), std::to_string(::getpgrp()));
}

TEST(ChildProcessTest, NewProcessGroupIsLedByTheChild) {
  SpawnOptions options = helper({"report"});
  options.new_process_group = true;
  Finished finished = run_helper(options);
  ASSERT_EQ(finished.status, ExitStatus::exited(0));
  // Two missing fields would compare equal below, so the pid must be shown to be there first.
  EXPECT_FALSE(field(finished.out, "pid").empty());
  EXPECT_EQ(field(finished.out, "pgid"), field(finished.out, "pid"));
}

// Closing the pipe is what gives the child its end of input; without it "cat" would read on and
// finish() would not complete. The input is a reference and must outlive the write.
awaitable<void> write_and_close(ChildProcess& child, const std::string& input) {
  // as_tuple hands the error back as a value instead of throwing it.
  auto [ec, n] = co_await boost::asio::async_write(*child.stdin_pipe(), boost::asio::buffer(input),
                                                   boost::asio::as_tuple(use_awaitable));
  EXPECT_FALSE(ec);
  EXPECT_EQ(n, input.size());
  child.stdin_pipe()->close();
}

awaitable<Finished> feed_stdin(SpawnOptions options, std::string input) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto executor = co_await boost::asio::this_coro::executor;
  auto child = spawn_process(executor, options);
  if (!child) co_return Finished{std::unexpected(child.error()), {}, {}};
  // The && runs both at once. Writing everything first would hang: "cat" stops reading once its
  // own output pipe is full, and nobody would be emptying it.
  co_return co_await (write_and_close(*child, input) && finish(*child));
}

TEST(ChildProcessTest, StandardStreamsArePipesOrTheNullDevice) {
  SpawnOptions piped = helper({"cat"});
  piped.stdin_mode = Stdio::pipe;
  io_context io;
  // Larger than a pipe's buffer, so writing and reading must overlap.
  const std::string input(256 * 1024, 'k');
  auto fed = run(io, feed_stdin(piped, input));
  ASSERT_TRUE(fed);
  EXPECT_EQ(fed->status, ExitStatus::exited(0));
  EXPECT_EQ(fed->out.size(), input.size());
  EXPECT_EQ(fed->out, input);

  // stdin on the null device reads as an immediate end of input.
  Finished empty = run_helper(helper({"cat"}));
  EXPECT_EQ(empty.status, ExitStatus::exited(0));
  EXPECT_EQ(empty.out, "");

  SpawnOptions silent = helper({"exit", "0"});
  silent.stdout_mode = Stdio::null_device;
  silent.stderr_mode = Stdio::null_device;
  {
    // The inner scope releases the handle and the io_context without waiting for the child, so the
    // check after it shows that the release reaps.
    io_context local;
    auto spawned = spawn_process(local.get_executor(), silent);
    ASSERT_TRUE(spawned);
    // A stream on the null device has no pipe on this side, and stdin is on it by default.
    EXPECT_EQ(spawned->stdin_pipe(), nullptr);
    EXPECT_EQ(spawned->stdout_pipe(), nullptr);
    EXPECT_EQ(spawned->stderr_pipe(), nullptr);
  }
  EXPECT_TRUE(has_no_children());
}

awaitable<boost::system::error_code> write_after_end(SpawnOptions options) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto child = spawn_process(executor, options);
  // The ASSERT macros use a plain return, which a coroutine may not contain, so the failure is
  // recorded here and the next line leaves.
  EXPECT_TRUE(child);
  if (!child) co_return boost::system::error_code();
  // Waiting first makes sure the reading end is gone; before that the late write could still land
  // in the pipe's buffer.
  auto status = co_await child->async_wait();
  EXPECT_EQ(status, ExitStatus::exited(0));
  const std::string data = "late";
  auto [ec, n] = co_await boost::asio::async_write(*child->stdin_pipe(), boost::asio::buffer(data),
                                                   boost::asio::as_tuple(use_awaitable));
  co_return ec;
}

TEST(ChildProcessTest, WritingToAChildThatEndedFailsWithEpipe) {
  SpawnOptions options = helper({"exit", "0"});
  options.stdin_mode = Stdio::pipe;
  io_context io;
  auto ec = run(io, write_after_end(options));
  ASSERT_TRUE(ec);
  EXPECT_EQ(*ec, boost::asio::error::broken_pipe);
}

TEST(ChildProcessTest, ChildStartsWithSigpipeAtItsDefaultAndNoBlockedSignals) {
  // Ignored signals and the signal mask both survive an exec, so this process sets up each of them
  // to show that the child does not receive them.
  ignore_sigpipe();
  sigset_t blocked;
  ::sigemptyset(&blocked);
  ::sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, nullptr), 0);
  Finished finished = run_helper(helper({"sigpipe"}));
  ::pthread_sigmask(SIG_UNBLOCK, &blocked, nullptr);
  EXPECT_EQ(finished.status, ExitStatus::exited(0));
  EXPECT_EQ(lines(finished.out), (std::vector<std::string>{"default", "mask-empty"}));
}

TEST(ChildProcessTest, RefusesWhatItCannotStart) {
  TempFolder folder;
  const auto plain_file = folder.path() / "not-executable";
  korvel::testing::write_file(plain_file, "#!/bin/sh\n");
  ::chmod(plain_file.c_str(), 0644);

  struct Case {
    const char* name;
    SpawnOptions options;
    IoError expected;
  };
  // Each case starts from options that work and changes one thing, so a refusal can be put down to
  // that change.
  auto with = [](auto change) {
    SpawnOptions options = helper({"exit", "0"});
    change(options);
    return options;
  };
  const IoError invalid_executable = IoError::fixed(IoErrorKind::other, kInvalidExecutable);
  const IoError invalid_input = IoError::fixed(IoErrorKind::invalid_input, {});
  // The first two are refused for the program path, the next four for text that cannot be passed
  // on, and the rest carry the system's errno. Strings holding a NUL are built with an explicit
  // length, since a constructor given a bare literal would stop at the NUL: "/bin/true", the NUL
  // and "x" make 11.
  const Case cases[] = {
      {"relative", with([](SpawnOptions& o) { o.program = "korvel_child_helper"; }),
       invalid_executable},
      {"empty", with([](SpawnOptions& o) { o.program = ""; }), invalid_executable},
      {"nul in program", with([](SpawnOptions& o) { o.program = std::string("/bin/true\0x", 11); }),
       invalid_input},
      {"nul in argument",
       with([](SpawnOptions& o) { o.arguments.push_back(std::string("a\0b", 3)); }), invalid_input},
      {"= in name", with([](SpawnOptions& o) {
         // An environment entry is passed as name=value, so the name "A=B" with the value "c"
         // would reach the child as "A" with the value "B=c".
         o.environment = {{"A=B", "c"}};
       }),
       invalid_input},
      {"empty name", with([](SpawnOptions& o) {
         o.environment = {{"", "c"}};
       }),
       invalid_input},
      {"missing program", with([&](SpawnOptions& o) { o.program = folder.path() / "missing"; }),
       IoError::from_errno(ENOENT)},
      {"missing folder",
       with([&](SpawnOptions& o) { o.working_directory = folder.path() / "missing"; }),
       IoError::from_errno(ENOENT)},
      {"folder as program", with([&](SpawnOptions& o) { o.program = folder.path(); }),
       IoError::from_errno(EACCES)},
      {"not executable", with([&](SpawnOptions& o) { o.program = plain_file; }),
       IoError::from_errno(EACCES)},
  };
  io_context io;
  // Runs the table through both ways of launching, since each has to report the same error.
  for (const int death_signal : {0, SIGKILL}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (death_signal != 0 ? " with a death signal" : ""));
      SpawnOptions options = c.options;
      options.death_signal = death_signal;
      auto child = spawn_process(io.get_executor(), options);
      ASSERT_FALSE(child);
      EXPECT_EQ(child.error(), c.expected) << child.error().message();
      // A start that fails after a process was created must still reap it.
      EXPECT_TRUE(has_no_children());
    }
  }
}

// A child with a death signal is forked from the layer's own thread instead of posix_spawn:
// what it starts with must not differ.
TEST(ChildProcessTest, ADeathSignalChangesNothingElseTheChildStartsWith) {
  // Together with the signal blocked below, this gives the "signals" case something that could
  // leak into the child.
  ignore_sigpipe();
  ScopedEnv path("PATH", "/usr/bin:/bin");
  TempFolder folder;
  struct Case {
    const char* name;
    SpawnOptions options;
  };
  auto with = [](std::vector<std::string> arguments, auto change) {
    SpawnOptions options = helper(std::move(arguments));
    change(options);
    return options;
  };
  const Case cases[] = {
      {"arguments and argv0",
       with({"args", "", "two words", "a\"b"}, [](SpawnOptions& o) { o.argv0 = "engine"; })},
      {"environment and folder", with({"report"},
                                      [&](SpawnOptions& o) {
                                        o.environment = {{"B", "2"}, {"EMPTY", ""}};
                                        o.working_directory = folder.path();
                                      })},
      {"own group", with({"report"}, [](SpawnOptions& o) { o.new_process_group = true; })},
      {"signals", with({"sigpipe"}, [](SpawnOptions&) {})},
      {"both outputs", with({"echo", "out", "err", "3"}, [](SpawnOptions&) {})},
      {"null input", with({"cat"}, [](SpawnOptions&) {})},
      {"null outputs", with({"echo", "out", "err", "0"},
                            [](SpawnOptions& o) {
                              o.stdout_mode = Stdio::null_device;
                              o.stderr_mode = Stdio::null_device;
                            })},
  };
  // The same few lines whoever the child is: its pid, and whether it leads its group.
  auto started = [](const Finished& finished) {
    std::string out;
    for (const std::string& line : lines(finished.out)) {
      // The pid differs between two runs by nature and would spoil the comparison.
      if (line.starts_with("pid=")) continue;
      // A group equal to the child's own pid becomes "leader"; any other keeps its number, because
      // both runs then share this program's group. So pid=50 with pgid=50 gives "leader", while
      // pgid=40 stays "pgid=40".
      out += line.starts_with("pgid=")
                 ? (line.substr(5) == field(finished.out, "pid") ? "leader\n" : line + "\n")
                 : line + "\n";
    }
    return out;
  };
  sigset_t blocked;
  ::sigemptyset(&blocked);
  ::sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, nullptr), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Finished spawned = run_helper(c.options);
    SpawnOptions forked_options = c.options;
    // The one difference between the two runs.
    forked_options.death_signal = SIGKILL;
    Finished forked = run_helper(forked_options);
    // Had both starts failed alike, the comparisons below would pass without a child having run.
    ASSERT_TRUE(spawned.status.has_value()) << spawned.status.error().message();
    EXPECT_EQ(forked.status, spawned.status);
    EXPECT_EQ(started(forked), started(spawned));
    EXPECT_EQ(forked.err, spawned.err);
    EXPECT_TRUE(has_no_children());
  }
  ::pthread_sigmask(SIG_UNBLOCK, &blocked, nullptr);
}

// Starts the spawning helper, which starts the sleeping child helper with `death_signal`,
// then kills the spawning helper: the child's pid once its parent is reaped.
awaitable<pid_t> orphan_a_child(int death_signal) {
  auto executor = co_await boost::asio::this_coro::executor;
  SpawnOptions options;
  options.program = spawning_helper_program();
  // The helper's arguments are the death signal, the program to start and that program's own
  // argument.
  options.arguments = {std::to_string(death_signal), helper_program().string(), "sleep"};
  options.stdout_mode = Stdio::pipe;
  auto parent = spawn_process(executor, options);
  if (!parent) throw std::runtime_error("spawn failed");
  std::string text;
  char buffer[256];
  // One read may bring just part of the line, so reading goes on until the newline or an error.
  while (text.find('\n') == std::string::npos) {
    auto [ec, n] = co_await parent->stdout_pipe()->async_read_some(
        boost::asio::buffer(buffer), boost::asio::as_tuple(use_awaitable));
    // Added before the error is looked at, so bytes that came with it are not lost.
    text.append(buffer, n);
    if (ec) break;
  }
  EXPECT_TRUE(parent->signal(SIGKILL));
  // Reaping the parent before returning means its death is complete when the caller looks at the
  // child.
  auto status = co_await parent->async_wait();
  EXPECT_EQ(status, ExitStatus::killed(SIGKILL));
  // A missing field turns into 0, which the tests reject before they use the pid.
  co_return static_cast<pid_t>(std::atoi(field(text, "child").c_str()));
}

TEST(ChildProcessTest, ADeathSignalEndsTheChildWithItsParent) {
  {
    io_context io;
    auto child = run(io, orphan_a_child(SIGKILL));
    ASSERT_TRUE(child);
    ASSERT_GT(*child, 0);
    // The signal takes effect on its own time, so the state is polled instead of checked once.
    EXPECT_TRUE(eventually([&] { return is_dead(*child); }));
  }
  {
    // Without one the child lives on, reparented; it is ended by hand.
    io_context io;
    auto child = run(io, orphan_a_child(0));
    ASSERT_TRUE(child);
    // Needed before the kill below: a pid of 0 would address this test's own process group.
    ASSERT_GT(*child, 0);
    EXPECT_FALSE(is_dead(*child));
    ::kill(*child, SIGKILL);
    EXPECT_TRUE(eventually([&] { return is_dead(*child); }));
  }
}

awaitable<Finished> echo_once(ChildProcess& child) {
  co_await write_and_close(child, "ping\n");
  co_return co_await finish(child);
}

// The kernel sends the death signal when the thread that forked the child ends: a spawn from
// a thread that ends at once must still leave the child running.
TEST(ChildProcessTest, ADeathSignalChildOutlivesTheThreadThatSpawnedIt) {
  io_context io;
  SpawnOptions options = helper({"cat"});
  options.stdin_mode = Stdio::pipe;
  options.death_signal = SIGKILL;
  // Empty until the thread fills it; the handle is made there but used and released here.
  std::optional<IoResult<ChildProcess>> child;
  pid_t thread_id = 0;
  std::thread([&] {
    // The kernel's thread id, which is the name of the thread's entry under /proc/self/task.
    thread_id = ::gettid();
    child.emplace(spawn_process(io.get_executor(), options));
  }).join();
  ASSERT_TRUE(*child) << (*child).error().message();
  // Gone from the task list only after the kernel has handed its children on.
  const auto task = "/proc/self/task/" + std::to_string(thread_id);
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(task); }));
  // Answering now and ending by itself, it cannot have been sent SIGKILL.
  auto echoed = run(io, echo_once(**child));
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->out, "ping\n");
  EXPECT_EQ(echoed->status, ExitStatus::exited(0));
}

// Answers from signalling two children: a group leader that has been reaped and a live child
// without a group of its own.
struct SignalResults {
  IoResult<ExitStatus> status;
  IoResult<void> after_end;
  IoResult<void> group_after_reap;
  IoResult<void> group_without_own_group;
};

awaitable<SignalResults> signal_children() {
  auto executor = co_await boost::asio::this_coro::executor;
  SpawnOptions options = helper({"sleep"});
  options.new_process_group = true;
  auto leader = spawn_process(executor, options);
  // The second child stays in this test's group, so a group signal for it would hit the test
  // itself.
  options.new_process_group = false;
  auto member = spawn_process(executor, options);
  if (!leader || !member) throw std::runtime_error("spawn failed");
  EXPECT_TRUE(leader->leads_process_group());
  EXPECT_FALSE(member->leads_process_group());

  EXPECT_TRUE(leader->signal(SIGTERM));
  // The signals after this wait go to a child that is already reaped and whose pid may be reused.
  auto status = co_await leader->async_wait();
  SignalResults results{status, {}, {}, {}};
  results.after_end = leader->signal(SIGTERM);
  results.group_after_reap = leader->signal_group(SIGTERM);
  // Sent while the child is alive, so the refusal is about the missing group and not about a dead
  // process.
  results.group_without_own_group = member->signal_group(SIGTERM);
  EXPECT_TRUE(member->signal(SIGKILL));
  auto member_status = co_await member->async_wait();
  EXPECT_EQ(member_status, ExitStatus::killed(SIGKILL));
  co_return results;
}

TEST(ChildProcessTest, SignalsReachOnlyALiveChild) {
  io_context io;
  auto results = run(io, signal_children());
  ASSERT_TRUE(results);
  EXPECT_EQ(results->status, ExitStatus::killed(SIGTERM));
  // ESRCH stands for a child already reaped, EINVAL for a child that has no group of its own.
  EXPECT_EQ(results->after_end, std::unexpected(IoError::from_errno(ESRCH)));
  EXPECT_EQ(results->group_after_reap, std::unexpected(IoError::from_errno(ESRCH)));
  EXPECT_EQ(results->group_without_own_group, std::unexpected(IoError::from_errno(EINVAL)));
}

struct GroupKill {
  IoResult<ExitStatus> status;
  pid_t grandchild = 0;
};

awaitable<GroupKill> kill_group() {
  SpawnOptions options = helper({"grandchild"});
  options.new_process_group = true;
  auto executor = co_await boost::asio::this_coro::executor;
  auto child = spawn_process(executor, options);
  if (!child) throw std::runtime_error("spawn failed");
  GroupKill result;
  // Reading the pid first makes sure the grandchild exists before the group is signalled.
  result.grandchild = co_await read_grandchild(*child);
  EXPECT_TRUE(child->signal_group(SIGKILL));
  result.status = co_await child->async_wait();
  co_return result;
}

TEST(ChildProcessTest, GroupSignalReachesTheGrandchildren) {
  io_context io;
  auto result = run(io, kill_group());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, ExitStatus::killed(SIGKILL));
  ASSERT_GT(result->grandchild, 0);
  // The grandchild is not this process's child and cannot be waited for, so its end is polled.
  EXPECT_TRUE(eventually([&] { return is_dead(result->grandchild); }));
}

// The group and reap events of the children started while it lives, in the order they came.
class ChildEvents {
 public:
  ChildEvents()
      : scope_([this](ChildEvent event, pid_t pid) {
          // Events may be reported from a different thread than the one that reads the log, hence
          // the lock here and in of().
          std::lock_guard lock(mutex_);
          events_.emplace_back(event, pid);
        }) {}

  std::vector<ChildEvent> of(pid_t pid) {
    std::lock_guard lock(mutex_);
    std::vector<ChildEvent> events;
    for (const auto& [event, from] : events_)
      if (from == pid) events.push_back(event);
    return events;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<ChildEvent, pid_t>> events_;
  ScopedChildEventObserver scope_;  // last: stops reporting before the log goes
};

awaitable<pid_t> release_running_leader(pid_t& grandchild) {
  SpawnOptions options = helper({"grandchild"});
  options.new_process_group = true;
  auto executor = co_await boost::asio::this_coro::executor;
  auto child = spawn_process(executor, options);
  if (!child) throw std::runtime_error("spawn failed");
  grandchild = co_await read_grandchild(*child);
  // The pid is copied into the result before the local handle is destroyed, so the caller can
  // still look up its events.
  co_return child->pid();  // released here, leader and grandchild running
}

awaitable<pid_t> signal_group_after_reap(IoResult<void>& answer) {
  SpawnOptions options = helper({"exit", "0"});
  options.new_process_group = true;
  auto executor = co_await boost::asio::this_coro::executor;
  auto child = spawn_process(executor, options);
  if (!child) throw std::runtime_error("spawn failed");
  auto status = co_await child->async_wait();
  EXPECT_EQ(status, ExitStatus::exited(0));
  answer = child->signal_group(SIGTERM);
  co_return child->pid();
}

// Once the leader is reaped its pid, and so the group id, may belong to someone else: the
// group may be signalled only before the reap.
TEST(ChildProcessTest, GroupIsSignalledOnlyBeforeTheLeaderIsReaped) {
  ChildEvents events;
  {
    io_context io;
    pid_t grandchild = 0;
    auto pid = run(io, release_running_leader(grandchild));
    ASSERT_TRUE(pid);
    // Releasing a running leader signals its group first and reaps afterwards.
    EXPECT_EQ(events.of(*pid), (std::vector{ChildEvent::group_signal, ChildEvent::reaped}));
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(eventually([&] { return is_dead(grandchild); }));
  }
  {
    io_context io;
    IoResult<void> answer;
    auto pid = run(io, signal_group_after_reap(answer));
    ASSERT_TRUE(pid);
    EXPECT_EQ(answer, std::unexpected(IoError::from_errno(ESRCH)));
    // No group_signal is logged: the refused call sent nothing.
    EXPECT_EQ(events.of(*pid), std::vector{ChildEvent::reaped});
  }
}

// A leader that ends by itself while its grandchild runs on: a try_wait that finds it ended
// signals the group before the reap.
awaitable<std::pair<IoResult<std::optional<ExitStatus>>, pid_t>> leader_ends_alone(
    pid_t& leader, IoResult<std::optional<ExitStatus>>& running) {
  SpawnOptions options = helper({"grandchild"});
  options.new_process_group = true;
  auto executor = co_await boost::asio::this_coro::executor;
  auto child = spawn_process(executor, options);
  if (!child) throw std::runtime_error("spawn failed");
  // Written through the reference so that the test can look up the events of this pid.
  leader = child->pid();
  const pid_t grandchild = co_await read_grandchild(*child);
  // Sends nothing yet; it names the signal the group is to get when the leader is reaped.
  child->signal_group_at_reap(SIGKILL);
  // The leader still runs, so this has to answer with an empty status and leave the group alone.
  running = child->try_wait();
  EXPECT_TRUE(child->signal(SIGKILL));  // the leader alone
  // Waits for the leader's end without reaping it: that is try_wait's to do.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(leader), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  co_return std::pair{child->try_wait(), grandchild};
}

TEST(ChildProcessTest, TryWaitReapsWithTheGroupSignalAtReap) {
  ChildEvents events;
  io_context io;
  pid_t leader = 0;
  IoResult<std::optional<ExitStatus>> running;
  auto result = run(io, leader_ends_alone(leader, running));
  ASSERT_TRUE(result);
  ASSERT_TRUE(running);
  // A successful call without a status means the child was still running.
  EXPECT_FALSE(running->has_value());
  ASSERT_TRUE(result->first);
  EXPECT_EQ(*result->first, std::optional(ExitStatus::killed(SIGKILL)));
  EXPECT_EQ(events.of(leader), (std::vector{ChildEvent::group_signal, ChildEvent::reaped}));
  EXPECT_TRUE(eventually([&] { return is_dead(result->second); }));
}

awaitable<std::pair<IoResult<ExitStatus>, IoResult<ExitStatus>>> cancel_wait() {
  auto executor = co_await boost::asio::this_coro::executor;
  auto child = spawn_process(executor, helper({"sleep"}));
  if (!child) throw std::runtime_error("spawn failed");
  boost::asio::cancellation_signal cancel;
  // Used as an event, not as a clock: it does not expire in practice, and cancelling it wakes the
  // coroutine below.
  boost::asio::steady_timer done(executor, std::chrono::steady_clock::time_point::max());
  std::optional<IoResult<ExitStatus>> first;
  boost::asio::co_spawn(
      executor,
      [&]() -> awaitable<void> {
        first = co_await child->async_wait();
        done.cancel();
      },
      boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::detached));
  // Gives the spawned coroutine its turn, so the wait is under way when the cancellation arrives.
  co_await boost::asio::post(executor, use_awaitable);
  cancel.emit(boost::asio::cancellation_type::terminal);
  // Returns once the first wait has stored its result, which is why *first can be read at the end.
  co_await done.async_wait(boost::asio::as_tuple(use_awaitable));
  // Succeeds only if the cancelled wait has neither ended nor reaped the child.
  EXPECT_TRUE(child->signal(SIGKILL));
  auto second = co_await child->async_wait();
  co_return std::pair{*first, second};
}

TEST(ChildProcessTest, CancelledWaitLeavesTheChildToWaitForAgain) {
  io_context io;
  auto result = run(io, cancel_wait());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->first, std::unexpected(IoError::from_errno(ECANCELED)));
  EXPECT_EQ(result->second, ExitStatus::killed(SIGKILL));
}

awaitable<IoResult<ExitStatus>> wait_for_exit(ChildProcess& child) {
  co_return co_await child.async_wait();
}

awaitable<void> keep_busy_then_close(ChildProcess& child, int& steps) {
  auto executor = co_await boost::asio::this_coro::executor;
  // Each step needs the loop to resume this coroutine, so reaching 100 shows that the pending wait
  // does not hold the thread.
  for (steps = 0; steps < 100; ++steps)
    co_await boost::asio::post(executor, use_awaitable);
  child.stdin_pipe()->close();
}

TEST(ChildProcessTest, WaitingForExitLeavesTheThreadFree) {
  io_context io;  // run by this thread alone
  SpawnOptions options = helper({"cat"});
  options.stdin_mode = Stdio::pipe;
  auto child = spawn_process(io.get_executor(), options);
  ASSERT_TRUE(child);
  // The child ends only when the second coroutine, on the same thread, closes its input.
  std::optional<IoResult<ExitStatus>> status;
  // Stays at -1 if the second coroutine is never started.
  int steps = -1;
  boost::asio::co_spawn(io, store_result(wait_for_exit(*child), status), boost::asio::detached);
  boost::asio::co_spawn(io, keep_busy_then_close(*child, steps), boost::asio::detached);
  io.run_for(std::chrono::seconds(10));
  // A loop that ran out of work counts as stopped; one cut off by the time limit does not.
  ASSERT_TRUE(io.stopped());
  EXPECT_EQ(steps, 100);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, ExitStatus::exited(0));
}

awaitable<pid_t> drop_running(SpawnOptions options) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto child = spawn_process(executor, options);
  if (!child) throw std::runtime_error("spawn failed");
  const pid_t pid = child->pid();
  // Makes sure there is a running child to clean up, so the later checks cannot pass for want of
  // one.
  EXPECT_TRUE(is_unreaped_child(pid));
  co_return pid;  // the handle is released here, with the child running
}

TEST(ChildProcessTest, ReleasingARunningChildKillsAndReapsIt) {
  io_context io;
  auto pid = run(io, drop_running(helper({"sleep"})));
  // `run` returns once the release's reaping is done.
  ASSERT_TRUE(pid);
  EXPECT_FALSE(is_unreaped_child(*pid));
  // Having no state at all means the process is gone, not merely a zombie.
  EXPECT_FALSE(process_state(*pid));
  EXPECT_TRUE(has_no_children());
}

TEST(ChildProcessTest, ReleasingAfterTheLoopStoppedStillReaps) {
  pid_t pid = 0;
  {
    io_context io;  // never run: the reaping falls to the bounded wait at its shutdown
    // Declared after the io_context and so destroyed before it, which leaves the reaping to the
    // shutdown of the context.
    auto child = spawn_process(io.get_executor(), helper({"sleep"}));
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  EXPECT_FALSE(is_unreaped_child(pid));
  EXPECT_TRUE(has_no_children());
}

TEST(ChildProcessTest, ReleasingAChildThatEndedReapsItAtOnce) {
  io_context io;  // never run: nothing may be left for it
  auto child = spawn_process(io.get_executor(), helper({"exit", "0"}));
  ASSERT_TRUE(child);
  const pid_t pid = child->pid();
  // 'Z' marks a process that has ended but is not reaped, which is the state this release has to
  // deal with.
  ASSERT_TRUE(eventually([&] { return process_state(pid) == 'Z'; }));
  { auto released = std::move(*child); }
  EXPECT_FALSE(is_unreaped_child(pid));
  EXPECT_TRUE(has_no_children());
}

TEST(ChildProcessTest, ManyConcurrentSpawnsAllComplete) {
  constexpr int kTasks = 8;
  constexpr int kSpawnsPerTask = 8;
  io_context io(4);
  // Tasks run on four threads at once, so the failure list needs a lock; the counter is atomic
  // instead.
  std::mutex mutex;
  std::vector<std::string> failures;
  std::atomic<int> completed = 0;

  auto task = [&](int t) -> awaitable<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    for (int i = 0; i < kSpawnsPerTask; ++i) {
      // Unique text per child, so output that reached the wrong reader would show.
      const std::string id = std::to_string(t) + "-" + std::to_string(i);
      // Spreads the codes over 0 to 4: task 3, spawn 4 gives 7 % 5 = 2.
      const int code = (t + i) % 5;
      SpawnOptions options = helper({"echo", "out" + id, "err" + id, std::to_string(code)});
      // Half of them through the one spawning thread, at the same time as the others.
      options.death_signal = t % 2 == 0 ? SIGKILL : 0;
      auto child = spawn_process(executor, options);
      if (!child) {
        std::lock_guard lock(mutex);
        failures.push_back(id + ": " + child.error().message());
        continue;
      }
      Finished finished = co_await finish(*child);
      if (finished.out != "out" + id || finished.err != "err" + id ||
          finished.status != ExitStatus::exited(code)) {
        std::lock_guard lock(mutex);
        failures.push_back(id + ": " + finished.out + "/" + finished.err);
      }
      // Counts a child that finished even if its output was wrong; a failed start is not counted.
      ++completed;
    }
  };
  // The lambda outlives every coroutine it makes: they all end before `io` stops.
  for (int t = 0; t < kTasks; ++t)
    boost::asio::co_spawn(boost::asio::make_strand(io), task(t), boost::asio::detached);
  std::vector<std::thread> threads;
  // The time limit ends the threads even if a child hangs, and the count below then falls short of
  // 64.
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] { io.run_for(std::chrono::seconds(20)); });
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(completed.load(), kTasks * kSpawnsPerTask);
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_TRUE(has_no_children());
}

}  // namespace
}  // namespace korvel::platform

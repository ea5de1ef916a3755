/*
 * Keeps chat programs closed while an installation is changed, by means of `flock` locks on three
 * files in its folder. `coordinate_chat` prepares the files, takes the entry lock, polls for the
 * running lock and waits for remaining chat processes to end; the `ChatLocks` it returns own the
 * descriptors and with them the locks. `spawn_chat_guard` starts this program again as a child
 * that runs `run_chat_guard_child`, and returns once that child reports "ready". The child then
 * holds the locks until the installer, known by its pid and start time, is gone.
 */
#include "service/chat_coordination.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "korvel/base/unicode_text.hpp"
#include "korvel/base/utf8.hpp"
#include "korvel/platform/fd_io.hpp"
#include "korvel/platform/private_dir.hpp"
#include "korvel/updater/safe_files.hpp"

extern char** environ;

namespace korvel::updater {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

// All of these must exist before `open_locks_in` runs, since it opens the files without creating
// them.
constexpr std::array<std::string_view, 3> kLockFiles{kChatEntryLock, kChatRunningLock,
                                                     kChatRefusedLock};

// A null `times.clock` means the system clock; a given one is borrowed and must outlive the wait.
const base::Clock& clock_of(const ChatWaitTimes& times) {
  return times.clock != nullptr ? *times.clock : base::SystemClock::instance();
}

// Blocks the thread until the clock has reached `until`: the coordination runs on the
// caller's thread, outside any runtime.
void sleep_until(const base::Clock& clock, Steady::time_point until) {
  asio::io_context io(1);
  // Keeps `run` from returning while the clock's wait has nothing queued on `io`. The completion
  // handler drops it after an exception too, so a failed wait ends instead of hanging.
  auto work = asio::make_work_guard(io);
  asio::co_spawn(io, clock.wait_until(until), [&](std::exception_ptr, bool) { work.reset(); });
  io.run();
}

// Read access is enough for `flock`. O_NOFOLLOW refuses a link in the file's place, and O_CLOEXEC
// keeps a started program from inheriting the descriptor, which would hold the lock on. A failed
// open gives an empty descriptor for the caller to test.
base::UniqueFd open_lock_file(const platform::SafeDirectory& folder, std::string_view name) {
  return base::UniqueFd(
      ::openat(folder.fd.get(), std::string(name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
}

// Step 2 for one file: made when missing, then proved a single-link regular file set to 0644.
base::Result<void> prepare_lock_file(const platform::SafeDirectory& folder, std::string_view name) {
  const std::string file(name);
  // O_EXCL neither opens nor follows anything that already has the name, so EEXIST is no failure
  // here and leads on to the check below. The umask may narrow the 0666; `fchmod` sets the final
  // mode.
  const int made =
      ::openat(folder.fd.get(), file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (made >= 0) {
    ::close(made);
  } else if (errno != EEXIST) {
    return base::fail("UPDATE_CHAT_COORDINATION_UNAVAILABLE");
  }
  auto opened = open_file_in_directory(folder, name);
  if (!opened) return base::fail("UPDATE_INSTALLATION_UNSAFE");
  // On the proved descriptor, so no link swapped in since can redirect the change.
  if (::fchmod(opened->get(), 0644) != 0) return base::fail("UPDATE_INSTALLATION_UNSAFE");
  return {};
}

// The entry lock, tried `tries` times: a chat program's moment of shared hold only delays it.
base::Result<ChatLocks> open_locks_in(const platform::SafeDirectory& folder, int tries,
                                      Steady::duration retry, const base::Clock& clock) {
  const auto busy = [] { return base::fail("UPDATE_CHAT_COORDINATION_BUSY"); };
  ChatLocks locks;
  locks.entry = open_lock_file(folder, kChatEntryLock);
  if (!locks.entry) return busy();
  for (int attempt = 1;; ++attempt) {
    if (::flock(locks.entry.get(), LOCK_EX | LOCK_NB) == 0) break;
    // Only a lock held elsewhere or an interrupted call is worth another try, and both use one up.
    // With `tries` at 3, the third failure returns busy after two pauses.
    if ((errno != EWOULDBLOCK && errno != EINTR) || attempt >= tries) return busy();
    sleep_until(clock, clock.monotonic_now() + retry);
  }
  // These two are opened but not locked here; `poll_chat_locks` does that, on the same
  // descriptors.
  locks.running = open_lock_file(folder, kChatRunningLock);
  locks.refused = open_lock_file(folder, kChatRefusedLock);
  if (!locks.running || !locks.refused) return busy();
  return locks;
}

// Every failure of the read becomes an empty value, so a caller cannot tell a missing file from an
// unreadable one.
std::optional<std::string> read_small_file(const fs::path& path) {
  auto bytes = platform::read_file_up_to(path, 65536);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Shifts A to Z by 32, so "K" (75) meets "k" (107). Bytes outside ASCII must be identical,
// whatever the locale.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The system's start in seconds since the epoch, from the "btime" line of /proc/stat.
std::optional<std::uint64_t> boot_time() {
  const auto stat = read_small_file("/proc/stat");
  if (!stat) return std::nullopt;
  // The line feed in the pattern ties the match to the start of a line. The pattern is 7
  // characters long, so the number starts at `at + 7`.
  const auto at = stat->find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(stat->c_str() + at + 7, &end, 10);
  // `strtoull` leaves `end` at the start when it finds no digits.
  if (end == stat->c_str() + at + 7) return std::nullopt;
  return value;
}

// Reads the whole of `fd` into a line: up to and including the first line feed, or its end.
std::optional<std::string> read_first_line(int fd) {
  std::string line;
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    // The end of the pipe is no error: a child that exits without a word yields an empty line,
    // which the caller then finds not to be "ready".
    if (got == 0) return line;
    const std::string_view piece(buffer, static_cast<std::size_t>(got));
    const auto feed = piece.find('\n');
    // Bytes after the line feed are dropped: "ready\nmore" gives "ready\n".
    line.append(piece.substr(0, feed == std::string_view::npos ? piece.size() : feed + 1));
    if (feed != std::string_view::npos) return line;
  }
}

// The guard child: this program with the fixed environment of every child, standard input and
// error on the null device, standard output the write end of `out`. It is not tied to this
// process: it must outlive it.
std::optional<pid_t> start_guard_child(const fs::path& program,
                                       const std::vector<std::string>& arguments, int out) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (posix_spawn_file_actions_init(&actions) != 0) return std::nullopt;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return std::nullopt;
  }
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // An ignored SIGPIPE would stay ignored across the exec, so it is set back to its default. The
  // empty mask likewise undoes signals blocked in this process.
  sigaddset(&defaults, SIGPIPE);
  // Duplicating `out` onto 1 gives a copy without close-on-exec, so the child keeps the write end
  // as its standard output while the original descriptor closes at the exec.
  bool ready =
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
      posix_spawn_file_actions_adddup2(&actions, out, 1) == 0 &&
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0) == 0 &&
      posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
      posix_spawnattr_setsigdefault(&attributes, &defaults) == 0 &&
      posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
  // Filled completely before `argv` takes pointers into it, since a later insertion could move the
  // strings.
  std::vector<std::string> texts{program.string()};
  texts.insert(texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& text : texts)
    argv.push_back(text.data());
  argv.push_back(nullptr);
  std::string path = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  std::string locale = "LC_ALL=C.UTF-8";
  std::string frontend = "DEBIAN_FRONTEND=noninteractive";
  char* environment[] = {path.data(), locale.data(), frontend.data(), nullptr};
  pid_t pid = 0;
  if (ready)
    ready =
        posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environment) == 0;
  // Reached whether or not the spawn worked, which is why the result waits in `ready` instead of
  // returning early.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (!ready) return std::nullopt;
  return pid;
}

}  // namespace

// Closing the last descriptor of an open file drops its `flock`, so no unlock call is needed.
void close_chat_locks(ChatLocks& locks) {
  locks.entry.reset();
  locks.running.reset();
  locks.refused.reset();
}

// A single try without a pause. Unlike `coordinate_chat` it neither creates nor repairs the lock
// files: a missing file or folder is reported as busy.
base::Result<ChatLocks> open_chat_locks(const fs::path& installation) {
  auto folder = platform::open_directory_safely(installation);
  if (!folder) return base::fail("UPDATE_CHAT_COORDINATION_BUSY");
  return open_locks_in(*folder, 1, {}, base::SystemClock::instance());
}

// Looks for a refusal before it tries the running lock, so a refusal wins even when the running
// lock is free. The refused lock is only probed: it is given back at once, which lets a chat
// program take it before a later poll.
base::Result<ChatPoll> poll_chat_locks(const ChatLocks& locks) {
  if (::flock(locks.refused.get(), LOCK_EX | LOCK_NB) != 0)
    return base::fail("UPDATE_CHAT_REFUSED");
  // Any other failure is the system's; its message would reach the server's API as the
  // transaction's error, which carries codes only.
  if (::flock(locks.refused.get(), LOCK_UN) != 0)
    return base::fail("UPDATE_CHAT_COORDINATION_UNAVAILABLE");
  // On success the running lock stays held through `locks` after the return.
  if (::flock(locks.running.get(), LOCK_EX | LOCK_NB) == 0) return ChatPoll::acquired;
  if (errno == EWOULDBLOCK || errno == EINTR) return ChatPoll::not_yet;
  return base::fail("UPDATE_CHAT_COORDINATION_UNAVAILABLE");
}

// A process whose name matches but whose executable cannot be determined fails the whole search.
// Leaving it out could produce an empty list, which `coordinate_chat` takes to mean that every
// chat program has ended.
base::Result<std::vector<std::uint32_t>> find_chat_processes(const fs::path& chat_executable) {
  const auto unavailable = [] { return base::fail("UPDATE_CHAT_IDENTITY_UNAVAILABLE"); };
  std::error_code error;
  // Fails for a missing file as well, which is why `coordinate_chat` looks for the file first.
  const fs::path canonical = fs::canonical(chat_executable, error);
  if (error) return unavailable();
  const std::string name = chat_executable.filename().string();

  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return unavailable();
  std::vector<std::uint32_t> found;
  while (const dirent* entry = ::readdir(proc.get())) {
    const std::string_view id(entry->d_name);
    // Entries of /proc made of digits alone are processes; others, such as "self" or "meminfo",
    // are passed over.
    if (id.empty() || id.find_first_not_of("0123456789") != std::string_view::npos) continue;
    const fs::path folder = fs::path("/proc") / id;
    auto comm = read_small_file(folder / "comm");
    if (!comm) continue;  // gone meanwhile
    if (comm->ends_with('\n')) comm->pop_back();
    // A cheap first test that spares most processes the link lookup. Linux cuts this name to 15
    // bytes, so the match relies on a program file name no longer than that.
    if (!equal_ignoring_ascii_case(*comm, name)) continue;
    const fs::path executable = fs::read_symlink(folder / "exe", error);
    if (error) {
      // A process that ended between the two reads is not running; any other is unknown.
      if (::access(folder.c_str(), F_OK) != 0) continue;
      return unavailable();
    }
    // When a running executable has been removed, Linux appends " (deleted)" to the link's text.
    // Such a path does not normally resolve, and the search then ends as unavailable.
    const fs::path resolved = fs::canonical(executable, error);
    if (error) return unavailable();
    if (resolved == canonical) {
      found.push_back(static_cast<std::uint32_t>(std::strtoul(entry->d_name, nullptr, 10)));
    }
  }
  return found;
}

// The start of a process in whole seconds since the epoch, or no value if it is gone, ended but
// not yet reaped, or its record cannot be parsed. Together with the pid it tells a process from a
// later one that was given the same number.
std::optional<std::uint64_t> process_start_time(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  const auto stat = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // The command name may hold spaces and parentheses: count the fields after the last ")".
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  std::vector<std::string_view> fields;
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find(' ');
    // The last field has no space after it: `end` is then `npos`, and this line and the next both
    // take the whole remainder.
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  // Field 3 (the state) is the first after the name, field 22 (the start) the twentieth.
  if (fields.size() < 20) return std::nullopt;
  // A zombie (Z) or dead process (X) can still have its record. Without this test the guard would
  // hold the locks for an ended installer until its parent reaped it.
  if (fields[0] == "Z" || fields[0] == "X") return std::nullopt;
  const std::string ticks_text(fields[19]);
  char* end = nullptr;
  errno = 0;
  const unsigned long long ticks = std::strtoull(ticks_text.c_str(), &end, 10);
  // The whole field must be a number within range: "12x" leaves `end` before the terminator, and
  // an overflow sets `errno`.
  if (errno != 0 || end == ticks_text.c_str() || *end != '\0') return std::nullopt;
  const long per_second = ::sysconf(_SC_CLK_TCK);
  const auto boot = boot_time();
  if (per_second <= 0 || !boot) return std::nullopt;
  // The division drops fractions of a second: at 100 ticks a second, 12345 ticks are 123 seconds,
  // so a boot at 1700000000 gives 1700000123.
  return *boot + ticks / static_cast<unsigned long long>(per_second);
}

base::Result<ChatLocks> coordinate_chat(const fs::path& installation, const ChatWaitTimes& times) {
  const base::Clock& clock = clock_of(times);
  auto folder = platform::open_directory_safely(installation);
  if (!folder) return base::fail("UPDATE_INSTALLATION_UNSAFE");
  for (const std::string_view name : kLockFiles)
    KORVEL_TRY(prepare_lock_file(*folder, name));
  // Owned here from now on: an early return below destroys `locks` and so gives up what is held. A
  // configured number of tries of 0 or less still means one.
  ChatLocks locks =
      KORVEL_TRY(open_locks_in(*folder, std::max(times.entry_tries, 1), times.entry_retry, clock));

  // One deadline serves both loops. With a `close_wait` of 60 seconds and the running lock taken
  // after 45, the processes have 15 seconds left to end.
  const Steady::time_point deadline = clock.monotonic_now() + times.close_wait;
  for (;;) {
    const ChatPoll poll = KORVEL_TRY(poll_chat_locks(locks));
    if (poll == ChatPoll::acquired) break;
    // Tested after the poll, so even a wait of zero gets one attempt at the lock.
    if (clock.monotonic_now() >= deadline) return base::fail("UPDATE_CHAT_CLOSE_TIMEOUT");
    sleep_until(clock, clock.monotonic_now() + times.poll);
  }

  // A chat program that let go of its lock may still be ending.
  const fs::path executable = installation / kChatProgramName;
  for (;;) {
    struct stat info {};
    // Without the program file there is nothing to compare processes with, and the chat counts as
    // closed.
    if (::stat(executable.c_str(), &info) != 0) break;
    const auto processes = KORVEL_TRY(find_chat_processes(executable));
    if (processes.empty()) break;
    if (clock.monotonic_now() >= deadline) return base::fail("UPDATE_CHAT_STILL_RUNNING");
    sleep_until(clock, clock.monotonic_now() + times.poll);
  }
  return locks;
}

// Returns success while the child lives on with the locks; the failures before the spawn leave
// nothing behind.
base::Result<void> spawn_chat_guard(const fs::path& installation, std::uint32_t installer_pid) {
  if (::geteuid() != 0) return base::fail("UPDATE_ADMIN_REQUIRED");
  // Read before the child is started and passed on to it, so that the child notices if the
  // installer ends in between.
  const auto start_time = process_start_time(installer_pid);
  if (!start_time) return base::fail("UPDATE_INSTALLER_UNKNOWN");
  std::error_code error;
  const fs::path canonical = fs::canonical(installation, error);
  if (error) return base::fail("UPDATE_INSTALLATION_UNSAFE");
  // Only the fixed installation folder is accepted. The comparison uses the canonical path, so a
  // link leading to that folder is accepted too.
  if (canonical.string() != kInstallationFolder &&
      !paths_equal(canonical, fs::path(std::string(kInstallationFolder)))) {
    return base::fail("UPDATE_INSTALLATION_UNSAFE");
  }
  // The kernel's own link to the running program, so the child does not depend on how this process
  // was called or on PATH.
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) return base::fail("UPDATE_WORKER_FAILED");

  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return base::fail("UPDATE_WORKER_FAILED");
  base::UniqueFd reader(ends[0]);
  base::UniqueFd writer(ends[1]);
  const auto child = start_guard_child(self,
                                       {"--chat-guard-child", canonical.string(),
                                        std::to_string(installer_pid), std::to_string(*start_time)},
                                       writer.get());
  // This copy of the write end has to go: while it is open, the read below would never see the end
  // of the pipe if the child exits without a line.
  writer.reset();
  if (!child) return base::fail("UPDATE_WORKER_FAILED");

  const auto line = read_first_line(reader.get());
  if (!line || !base::is_valid_utf8(*line)) return base::fail("UPDATE_WORKER_FAILED");
  // The child is deliberately not waited for here, as it ends only after the installer does.
  if (base::trim_unicode_white_space(*line) == "ready") return {};
  // Not ready: the child has failed or is about to; it is reaped, its status does not matter.
  reader.reset();
  int status = 0;
  // Repeated only after an interrupting signal; any other failure ends the loop.
  while (::waitpid(*child, &status, 0) < 0 && errno == EINTR) {
  }
  return base::fail("UPDATE_CHAT_NOT_READY");
}

base::Result<void> run_chat_guard_child(const fs::path& installation, std::uint32_t installer_pid,
                                        std::uint64_t installer_start_time,
                                        const ChatWaitTimes& times) {
  if (::geteuid() != 0) return base::fail("UPDATE_ADMIN_REQUIRED");
  const auto installer_lives = [&] {
    // A process that is gone gives no value and a reused pid normally gives a different start
    // time, so either one ends the hold.
    return process_start_time(installer_pid) == std::optional(installer_start_time);
  };
  if (!installer_lives()) return base::fail("UPDATE_INSTALLER_UNKNOWN");
  ChatLocks locks = KORVEL_TRY(coordinate_chat(installation, times));
  // Printed only once the locks are held, because the parent takes it as leave to go on. Standard
  // output is a pipe here and thus fully buffered: without the flush the line would stay in this
  // process and the parent would keep waiting.
  if (std::fputs("ready\n", stdout) < 0 || std::fflush(stdout) != 0)
    return base::fail("UPDATE_WORKER_FAILED");
  const base::Clock& clock = clock_of(times);
  // The installer's end is noticed at the next check, so the locks may outlast it by about one
  // `times.poll`.
  while (installer_lives())
    sleep_until(clock, clock.monotonic_now() + times.poll);
  close_chat_locks(locks);
  return {};
}

}  // namespace korvel::updater

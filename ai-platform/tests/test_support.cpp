/*
 * Lets tests change process-wide state for a scope and drive a helper program. The umask and
 * working directory belong to the whole process, so each guard saves the old value on entry and
 * puts it back on exit. The helper's standard output arrives through a pipe that the read methods
 * drain until a newline or end of output. The wait methods reset pid_ once the child is reaped,
 * which tells the destructor that nothing is left to kill.
 */
#include "test_support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

extern char** environ;

namespace korvel::platform::testing {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void throw_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

UmaskScope::UmaskScope(mode_t mask) : previous_(::umask(mask)) {}
UmaskScope::~UmaskScope() {
  ::umask(previous_);
}

CwdScope::CwdScope(const fs::path& directory) : previous_(fs::current_path()) {
  fs::current_path(directory);
}
CwdScope::~CwdScope() {
  // The error-code overload keeps a failed restore, such as a removed directory, from throwing out
  // of a destructor.
  std::error_code error;
  fs::current_path(previous_, error);
}

HelperProcess::HelperProcess(const std::vector<std::string>& arguments) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw_errno("pipe2");
  output_.reset(pipe_fds[0]);
  // Closed when the constructor ends; were the parent to keep this end open, read_all would never
  // see end of output.
  base::UniqueFd write_end(pipe_fds[1]);

  std::vector<std::string> argv_storage{KORVEL_PLATFORM_TEST_HELPER};
  argv_storage.insert(argv_storage.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& argument : argv_storage)
    argv.push_back(argument.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate on standard output lacks close-on-exec, so it alone survives into the helper.
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  // posix_spawn returns its error number, so the throw below uses that and not errno.
  const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    pid_ = -1;
    throw std::system_error(spawned, std::generic_category(), "posix_spawn");
  }
}

HelperProcess::~HelperProcess() {
  if (pid_ > 0) kill_and_wait();
}

std::string HelperProcess::read_line() {
  std::string line;
  char c;
  for (;;) {
    const ssize_t got = ::read(output_.get(), &c, 1);
    if (got < 0 && errno == EINTR) continue;
    // End of output and a read error also end the line, so an empty result is not proof of a blank
    // line.
    if (got <= 0 || c == '\n') return line;
    line += c;
  }
}

std::string HelperProcess::read_all() {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(output_.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

int HelperProcess::kill_and_wait() {
  ::kill(pid_, SIGKILL);
  return wait();
}

int HelperProcess::wait() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) throw_errno("waitpid");
  }
  pid_ = -1;
  return status;
}

int HelperProcess::wait_change() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) throw_errno("waitpid");
  }
  // A stopped helper is still a child to be reaped, so pid_ stays for the destructor.
  if (!WIFSTOPPED(status)) pid_ = -1;
  return status;
}

std::vector<std::string> temporaries_in(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(".tmp")) names.push_back(std::move(name));
  }
  return names;
}

}  // namespace korvel::platform::testing

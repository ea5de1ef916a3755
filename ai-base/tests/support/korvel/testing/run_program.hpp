// Runs a program to its end as a child process and keeps what it said: standard output and
// standard error byte for byte, and how it ended. Standard input is /dev/null. The output
// goes to anonymous in-memory files, so a child that writes a lot never blocks on a full
// pipe and the caller needs no reader thread.
// Header-only and stateless; each call owns its child and may run on any thread.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace korvel::testing {

struct ProgramRun {
  int exit_code = -1;  // the exit status, or -1 when a signal ended the child
  int signal = 0;      // the signal that ended the child, 0 when it exited
  std::string out;
  std::string err;
  bool stopped = false;  // the child printed the awaited line and was sent SIGTERM
};

// For a program that runs until told to stop: once standard output holds a whole line that
// begins with `prefix`, the child gets SIGTERM; one still running after `deadline` gets
// SIGKILL.
struct StopOnLine {
  std::string prefix;
  std::chrono::milliseconds deadline{20000};
};

namespace detail {

class OutputFile {
 public:
  OutputFile() : fd_(::memfd_create("korvel-test-output", MFD_CLOEXEC)) {
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "memfd_create");
  }
  ~OutputFile() { ::close(fd_); }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  int fd() const { return fd_; }

  std::string contents() const {
    std::string text;
    char buffer[4096];
    for (off_t at = 0;;) {
      const ssize_t got = ::pread(fd_, buffer, sizeof buffer, at);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw std::system_error(errno, std::generic_category(), "pread");
      if (got == 0) return text;
      text.append(buffer, static_cast<std::size_t>(got));
      at += got;
    }
  }

 private:
  int fd_;
};

}  // namespace detail

// Runs `program` with `arguments` (argv[0] is the program path) in `working_directory` (the
// caller's own when empty), in the caller's environment, and waits for it. Throws when the
// child cannot be started.
inline ProgramRun run_program(const std::filesystem::path& program,
                              const std::vector<std::string>& arguments,
                              const std::filesystem::path& working_directory = {},
                              const std::optional<StopOnLine>& stop = std::nullopt) {
  detail::OutputFile out;
  detail::OutputFile err;

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, out.fd(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, err.fd(), STDERR_FILENO);
  if (!working_directory.empty())
    ::posix_spawn_file_actions_addchdir_np(&actions, working_directory.c_str());

  std::vector<std::string> owned{program.string()};
  owned.insert(owned.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& argument : owned)
    argv.push_back(argument.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::system_error(spawned, std::generic_category(), "posix_spawn");

  ProgramRun run;
  if (stop) {
    // Watching another process: a bounded poll of its output is the one way to see it.
    const auto give_up = std::chrono::steady_clock::now() + stop->deadline;
    const auto has_line = [&](const std::string& text) {
      for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos) return false;
        if (text.compare(at, stop->prefix.size(), stop->prefix) == 0) return true;
        at = end + 1;
      }
      return false;
    };
    while (true) {
      int status = 0;
      const pid_t ended = ::waitpid(pid, &status, WNOHANG);
      if (ended == pid) {
        run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        run.out = out.contents();
        run.err = err.contents();
        return run;
      }
      if (has_line(out.contents())) {
        run.stopped = true;
        ::kill(pid, SIGTERM);
        break;
      }
      if (std::chrono::steady_clock::now() > give_up) {
        ::kill(pid, SIGKILL);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
  }
  if (WIFEXITED(status)) {
    run.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    run.signal = WTERMSIG(status);
  }
  run.out = out.contents();
  run.err = err.contents();
  return run;
}

}  // namespace korvel::testing

// A child for the process tests; it does what its first argument says:
//   report              pid, process group, working directory, then each environment entry
//   args                each argv entry, argv[0] included, one per line
//   exit CODE           exits with CODE
//   raise SIGNAL        ends itself with SIGNAL
//   echo OUT ERR CODE   writes OUT to stdout and ERR to stderr, exits with CODE
//   cat                 copies stdin to stdout until end of input
//   sigpipe             "ignored" or "default" for SIGPIPE, then "mask-empty" or "mask-set"
//   sleep               waits until killed
//   grandchild          starts a child that waits until killed, prints its pid, waits
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace {

[[noreturn]] void wait_forever() {
  for (;;)
    ::pause();
}

int report() {
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return 2;
  std::printf("pid=%d\npgid=%d\ncwd=%s\n", static_cast<int>(::getpid()),
              static_cast<int>(::getpgrp()), cwd);
  for (char** entry = environ; *entry != nullptr; ++entry)
    std::printf("env=%s\n", *entry);
  return 0;
}

int copy_input() {
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n == 0) return 0;
    if (n < 0) return 2;
    if (std::fwrite(buffer, 1, static_cast<std::size_t>(n), stdout) != static_cast<std::size_t>(n))
      return 2;
  }
}

int sigpipe_state() {
  struct sigaction current {};
  ::sigaction(SIGPIPE, nullptr, &current);
  sigset_t mask;
  ::sigprocmask(SIG_BLOCK, nullptr, &mask);
  bool mask_empty = true;
  for (int s = 1; s < NSIG; ++s)
    if (::sigismember(&mask, s) == 1) mask_empty = false;
  std::printf("%s\n%s\n", current.sa_handler == SIG_IGN ? "ignored" : "default",
              mask_empty ? "mask-empty" : "mask-set");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  const std::string command = argv[1];
  if (command == "report") return report();
  if (command == "args") {
    for (int i = 0; i < argc; ++i)
      std::printf("%s\n", argv[i]);
    return 0;
  }
  if (command == "exit" && argc == 3) return std::atoi(argv[2]);
  if (command == "raise" && argc == 3) {
    const int number = std::atoi(argv[2]);
    ::signal(number, SIG_DFL);
    ::raise(number);
    return 65;
  }
  if (command == "echo" && argc == 5) {
    std::fputs(argv[2], stdout);
    std::fputs(argv[3], stderr);
    return std::atoi(argv[4]);
  }
  if (command == "cat") return copy_input();
  if (command == "sigpipe") return sigpipe_state();
  if (command == "sleep") wait_forever();
  if (command == "grandchild") {
    pid_t child = ::fork();
    if (child < 0) return 2;
    if (child == 0) wait_forever();
    std::printf("grandchild=%d\n", static_cast<int>(child));
    std::fflush(stdout);
    wait_forever();
  }
  return 64;
}

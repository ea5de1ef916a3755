// Stands in for the chat program where an update must close it: installed as korvel-ai-chat
// in the installation folder, it keeps the chat program's side of the lock protocol with the
// updater on the lock files beside its own executable. At start it takes chat-entry.lock
// shared for a moment (and ends with status 3 when the updater holds it), then holds
// chat-running.lock shared for its whole life and probes chat-entry.lock every 500 ms. Once
// a probe finds the updater holding it (the close request), it does what its one argument
// says:
//
//   exit:N     ends N seconds later (N may be 0)
//   refuse     holds chat-refused.lock shared until a probe finds the gate free again, and
//              goes on running
//   linger:N   lets go of chat-running.lock at once but ends only N seconds later, as a
//              program still closing would
//   stay       keeps running and holding its lock
//
// It prints "CHAT_PID <pid>" first, "CHAT_READY" once it holds its lock, and
// "CHAT_REQUESTED" and "CHAT_FREE" when the gate turns busy and free. SIGTERM ends it.
#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

// Sleeps on the monotonic clock; a signal does not shorten it.
void sleep_ms(long ms) {
  timespec until{};
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += ms / 1000;
  until.tv_nsec += (ms % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

int open_lock(const std::string& folder, const char* name) {
  const int fd = ::open((folder + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "korvel-ai-chat: cannot open %s\n", name);
    std::exit(2);
  }
  return fd;
}

// Whether the updater holds the gate: a shared trial lock would block.
bool gate_busy(int entry) {
  if (::flock(entry, LOCK_SH | LOCK_NB) != 0) return true;
  ::flock(entry, LOCK_UN);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view action = argc == 2 ? argv[1] : "stay";
  std::printf("CHAT_PID %d\n", static_cast<int>(::getpid()));
  std::fflush(stdout);
  char self[4096];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return 2;
  std::string folder(self, static_cast<std::size_t>(length));
  folder.erase(folder.rfind('/'));

  const int entry = open_lock(folder, "chat-entry.lock");
  if (::flock(entry, LOCK_SH | LOCK_NB) != 0) {
    std::fprintf(stderr, "korvel-ai-chat: an update is running\n");
    return 3;
  }
  const int running = open_lock(folder, "chat-running.lock");
  if (::flock(running, LOCK_SH | LOCK_NB) != 0) return 2;
  const int refused = open_lock(folder, "chat-refused.lock");
  ::flock(entry, LOCK_UN);
  say("CHAT_READY");

  bool requested = false;
  bool refusing = false;
  for (;;) {
    sleep_ms(500);
    const bool busy = gate_busy(entry);
    if (busy == requested) continue;
    requested = busy;
    if (!busy) {
      say("CHAT_FREE");
      if (refusing) ::flock(refused, LOCK_UN);
      refusing = false;
      continue;
    }
    say("CHAT_REQUESTED");
    if (action == "refuse") {
      refusing = ::flock(refused, LOCK_SH | LOCK_NB) == 0;
    } else if (action.starts_with("exit:")) {
      sleep_ms(std::atol(action.substr(5).data()) * 1000);
      return 0;
    } else if (action.starts_with("linger:")) {
      ::close(running);
      sleep_ms(std::atol(action.substr(7).data()) * 1000);
      return 0;
    }
  }
}

// Child process for the file and lock tests; each mode reports on standard output.
//   rewrite PATH     rewrites PATH with the two alternating contents until killed; prints
//                    "ready" once the first write is in place
//   traced-write PATH  puts the first content in place, asks to be traced, prints "ready",
//                    stops itself, then replaces it with the second content and leaves at
//                    once; exits 77 when it cannot be traced
//   full-disk DIR    in a private mount namespace, mounts a 16 KiB tmpfs on DIR and writes
//                    past its end; exits 77 when the namespace cannot be created
//   hold-lock DIR    takes the instance lock of DIR, prints "locked", waits to be killed
#include <signal.h>
#include <sys/ptrace.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <string>
#include <string_view>

#include "korvel/platform/files.hpp"
#include "korvel/platform/instance_lock.hpp"
#include "korvel/testing/files.hpp"
#include "korvel/testing/helper_program.hpp"
#include "rewrite_contents.hpp"

namespace fs = std::filesystem;
using namespace korvel::platform;
using korvel::testing::read_file;
using korvel::testing::say;

namespace {

std::size_t count_temporaries(const fs::path& directory) {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(directory))
    count += entry.path().filename().string().starts_with(".tmp");
  return count;
}

int error_number(const IoResult<void>& result) {
  return result ? 0 : result.error().number;
}

int rewrite(const fs::path& path) {
  const std::string contents[2] = {testing::rewrite_content(0), testing::rewrite_content(1)};
  for (unsigned long round = 0;; ++round) {
    if (auto written = write_file_atomic(path, contents[round % 2]); !written) {
      say("error " + written.error().message());
      return 1;
    }
    if (round == 0) say("ready");
  }
}

int traced_write(const fs::path& path) {
  const std::string contents[2] = {testing::rewrite_content(0), testing::rewrite_content(1)};
  if (!write_file_atomic(path, contents[0])) {
    say("first write failed");
    return 1;
  }
  if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
    say("no tracing: errno " + std::to_string(errno));
    return korvel::testing::kExitSkip;
  }
  say("ready");
  ::raise(SIGSTOP);
  const bool written = write_file_atomic(path, contents[1]).has_value();
  // No exit handlers: the leak checker would try to trace this process itself.
  ::_exit(written ? 0 : 1);
}

int full_disk(const fs::path& directory) {
  if (const int failed = korvel::testing::mount_small_tmpfs(directory); failed != 0) return failed;
  const fs::path target = directory / "record.json";
  const std::string old_content = "{\"revision\":1}\n";
  if (!write_file_atomic(target, old_content)) {
    say("first write failed");
    return 2;
  }
  const std::string large(64 * 1024, 'x');
  const auto replaced = write_file_atomic(target, large);
  const auto created = write_file_atomic(directory / "new.json", large);
  say("replace errno=" + std::to_string(error_number(replaced)) +
      " storage_full=" + std::to_string(!replaced && replaced.error().storage_full()) +
      " old_intact=" + std::to_string(read_file(target) == old_content));
  say("create errno=" + std::to_string(error_number(created)) +
      " storage_full=" + std::to_string(!created && created.error().storage_full()) +
      " exists=" + std::to_string(fs::exists(directory / "new.json")));
  say("temporaries=" + std::to_string(count_temporaries(directory)));
  return 0;
}

int hold_lock(const fs::path& directory) {
  auto lock = acquire_instance_lock(directory);
  if (!lock) {
    say("error " + std::to_string(lock.error().number));
    return 1;
  }
  say("locked");
  for (;;)
    ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string_view mode = argv[1];
  const fs::path path = argv[2];
  if (mode == "rewrite") return rewrite(path);
  if (mode == "traced-write") return traced_write(path);
  if (mode == "full-disk") return full_disk(path);
  if (mode == "hold-lock") return hold_lock(path);
  return 2;
}

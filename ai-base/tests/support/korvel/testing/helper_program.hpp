// What a test and the helper program it starts agree on: the exit code that means "this
// machine cannot run the case" (the test then skips), report lines on standard output, and
// a small file system that only the helper sees.
// Header-only; meant for the helper's single thread.
#pragma once

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

namespace korvel::testing {

inline constexpr int kExitSkip = 77;

// Writes one report line and flushes it at once, so that the test sees it even when the
// helper is killed right after.
inline void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Mounts a 16 KiB tmpfs on `directory` in a mount namespace of this process's own. 0 when
// mounted; otherwise, after a report line, the exit code to leave with: kExitSkip when this
// machine gives no namespace, 2 when mounting failed.
inline int mount_small_tmpfs(const std::filesystem::path& directory) {
  if (::unshare(CLONE_NEWNS) != 0) {
    say("no mount namespace: errno " + std::to_string(errno));
    return kExitSkip;
  }
  // Keeps the tmpfs out of the parent's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("korvel-test", directory.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16k") != 0) {
    say("mount failed: errno " + std::to_string(errno));
    return 2;
  }
  return 0;
}

}  // namespace korvel::testing

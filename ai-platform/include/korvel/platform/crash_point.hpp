// Test builds only (KORVEL_CRASH_POINTS): a named step of a change on disk at which the
// program (the server or the updater) kills itself with SIGKILL when the environment variable
// KORVEL_CRASH_AT names it, so that a test can check what the next start makes of the state left
// behind. "step" kills at the first time the step is reached, "step:N" at the N-th time. Other
// builds compile it away. Any thread.
#pragma once

#include <string_view>

#ifdef KORVEL_CRASH_POINTS
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#endif

namespace korvel::platform {

inline void crash_point([[maybe_unused]] std::string_view step) {
#ifdef KORVEL_CRASH_POINTS
  const char* wanted = std::getenv("KORVEL_CRASH_AT");
  if (wanted == nullptr) return;
  std::string_view text(wanted);
  unsigned long count = 1;
  if (const auto colon = text.find(':'); colon != std::string_view::npos) {
    const std::string_view number = text.substr(colon + 1);
    std::from_chars(number.data(), number.data() + number.size(), count);
    text = text.substr(0, colon);
  }
  if (text != step) return;
  static std::atomic<unsigned long> reached{0};
  if (++reached >= count) ::kill(::getpid(), SIGKILL);
#endif
}

}  // namespace korvel::platform

#pragma once

#include <string_view>

#ifdef KORVEL_TEST_HOOKS
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#endif

namespace korvel::server::storage {

// Test builds only: when KORVEL_TEST_PAUSE_AT names `step`, announces "test_pause <step>" on
// standard output and holds the calling (blocking) thread for a minute, so that a test can kill
// the server exactly between two steps of a change on disk. Other builds compile it away.
inline void test_pause([[maybe_unused]] std::string_view step) {
#ifdef KORVEL_TEST_HOOKS
  const char* wanted = std::getenv("KORVEL_TEST_PAUSE_AT");
  if (wanted == nullptr || step != wanted) return;
  std::printf("test_pause %.*s\n", static_cast<int>(step.size()), step.data());
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::minutes(1));
#endif
}

}  // namespace korvel::server::storage

// Test builds only (KORVEL_TEST_HOOKS): blocks the calling thread for the milliseconds that
// the environment variable `variable` names, as a slow or hanging disk would, so that a test
// can reach time-outs and act while work is under way. Other builds compile it away. Call it
// from blocking work only. Any thread.
#pragma once

#ifdef KORVEL_TEST_HOOKS
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#endif

namespace korvel::server::storage {

inline void test_delay([[maybe_unused]] const char* variable) {
#ifdef KORVEL_TEST_HOOKS
  const char* text = std::getenv(variable);
  if (text == nullptr) return;
  unsigned milliseconds = 0;
  const auto [end, error] = std::from_chars(text, text + std::strlen(text), milliseconds);
  if (error == std::errc() && *end == '\0')
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
#endif
}

}  // namespace korvel::server::storage

// What a slow call does to the calls beside it: `slow` runs on a thread of its own while each
// of `probes` is called in turn on the caller's thread, over and over, from the first moment
// until `slow` has returned. The figures count only the probe calls that ended while `slow`
// still ran, so a test can tell that it really probed during the slow call.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace korvel::testing {

struct Overlap {
  // Probe calls that ended while `slow` ran, and the longest of them.
  int overlapping = 0;
  std::chrono::steady_clock::duration slowest{};
  // From just before `slow` started to its return.
  std::chrono::steady_clock::duration slow_took{};
};

inline Overlap probe_while(const std::function<void()>& slow,
                           const std::vector<std::function<void()>>& probes) {
  using Steady = std::chrono::steady_clock;
  Overlap overlap;
  std::atomic<bool> done = false;
  const auto started = Steady::now();
  std::thread runner([&] {
    slow();
    overlap.slow_took = Steady::now() - started;
    done = true;
  });
  while (!done) {
    for (const auto& probe : probes) {
      const auto asked = Steady::now();
      probe();
      const auto answered = Steady::now();
      if (!done) {
        ++overlap.overlapping;
        overlap.slowest = std::max(overlap.slowest, answered - asked);
      }
    }
    std::this_thread::yield();
  }
  runner.join();
  return overlap;
}

}  // namespace korvel::testing

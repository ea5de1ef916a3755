// The background task that keeps capability knowledge current: a pass over every eligible
// installed model at once, then again after the interval, or at once when a component is
// installed, and sooner after a failing pass with a back-off that doubles up to the interval.
// A failed model keeps its last verified entry, marked "unknown" with the error's code.
//
// Passes never overlap (one task). The task runs on its executor (on a strand, as TaskSet
// tasks do) until the stop token is cancelled; it ends at its next wait.
#pragma once

#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "korvel/base/async/cancellation.hpp"
#include "korvel/base/async/notifier.hpp"
#include "korvel/base/clock.hpp"
#include "korvel/server/knowledge_refresh/parts.hpp"

namespace korvel::server::knowledge_refresh {

// Shortened by tests.
struct RefreshDurations {
  std::chrono::seconds interval{900};
  std::chrono::seconds first_backoff{30};
};

// The durations the server runs with. A test build reads a shorter interval (and first
// back-off) in whole seconds from $KORVEL_TEST_KNOWLEDGE_REFRESH_SECONDS, so end-to-end tests
// see passes follow one another; other builds ignore it.
RefreshDurations refresh_durations();

// The waits between passes.
class RefreshBackoff {
 public:
  explicit RefreshBackoff(RefreshDurations durations) : durations_(durations) {
    delay_ = durations.first_backoff;
  }
  // The wait after a pass that succeeded (or failed for some model).
  std::chrono::seconds after_pass(bool succeeded);

 private:
  RefreshDurations durations_;
  std::chrono::seconds delay_;
};

// One pass over the installed models; true when every one refreshed.
boost::asio::awaitable<bool> refresh_pass(const RefreshParts& parts);

// Runs `pass` at once, then after each wait, until `stop`.
boost::asio::awaitable<void> refresh_loop(std::function<boost::asio::awaitable<bool>()> pass,
                                          const base::Clock& clock, base::Notifier& signal,
                                          base::CancellationToken stop, RefreshDurations durations);

// refresh_loop over refresh_pass, woken by the installed-component signal.
boost::asio::awaitable<void> capability_refresh_task(RefreshParts parts,
                                                     base::CancellationToken stop,
                                                     RefreshDurations durations = {});

}  // namespace korvel::server::knowledge_refresh

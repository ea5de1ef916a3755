/*
 * Samples the hardware on a fixed time grid until shutdown, feeds the samples to the shared
 * telemetry and saves the history when the minute changes. Sampling and saving run on the blocking
 * pool, and the telemetry lock is held only between those waits.
 */
#include "korvel/server/state/resource_sampler.hpp"

#include <chrono>
#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "korvel/base/blocking.hpp"

namespace korvel::server::state {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using Steady = std::chrono::steady_clock;

constexpr Steady::duration interval = std::chrono::seconds(telemetry::collection_seconds);

// The first tick of the grid that began at `first` and lies after `now`.
Steady::time_point next_tick(Steady::time_point first, Steady::time_point now) {
  if (now < first) return first;
  // Counts whole intervals since first and adds one: at 2.5 intervals the result is tick 3, and at
  // exactly 2 it is also 3, so the tick is always later than now.
  const auto ticks = (now - first) / interval + 1;
  return first + ticks * interval;
}

}  // namespace

boost::asio::awaitable<void> resource_sampler_task(AppState state) {
  const base::Clock& clock = state->clock;
  const auto stop = state->shutdown.token();
  const Steady::time_point first = clock.monotonic_now();
  Steady::time_point tick = first;
  std::uint64_t last_minute = base::unix_now(clock) / telemetry::aggregation_seconds;

  for (;;) {
    // Whichever wait ends first cancels the other; index 0 is the stop signal.
    const auto woke = co_await (stop.wait() || clock.sleep_until(tick));
    if (woke.index() == 0) co_return;
    const std::uint64_t now = base::unix_now(clock);

    std::optional<base::json::JsonValue> sample;
    try {
      sample = co_await base::run_blocking(base::blocking_pool(), state->hardware_snapshot);
    } catch (const std::exception&) {
      // A lost sample leaves a gap; the minute bookkeeping below still runs.
    }

    std::optional<telemetry::Stored> to_save;
    {
      // The inner block releases the lock before the save below suspends the coroutine.
      auto telemetry = state->telemetry.lock();
      if (sample) telemetry::record_resource_sample(*telemetry, *sample);
      telemetry::advance_telemetry_minute(*telemetry, now);
      if (now / telemetry::aggregation_seconds != last_minute)
        to_save = telemetry::stored_history(*telemetry);
    }
    if (to_save) {
      // Set before the outcome is known, so a failed save is not retried until the minute changes
      // again.
      last_minute = now / telemetry::aggregation_seconds;
      base::Result<void> saved = base::fail("STORAGE_UNAVAILABLE", 500);
      try {
        saved = co_await base::run_blocking(base::blocking_pool(), [&] {
          return telemetry::save_resource_history(state.data_directory(), *to_save);
        });
      } catch (const std::exception&) {
      }
      auto telemetry = state->telemetry.lock();
      if (saved) {
        telemetry->error.reset();
      } else {
        telemetry->error = std::string(telemetry::resource_history_unavailable);
      }
    }
    // Ticks that passed during a slow round are skipped, not made up for in a burst.
    tick = next_tick(first, clock.monotonic_now());
  }
}

}  // namespace korvel::server::state

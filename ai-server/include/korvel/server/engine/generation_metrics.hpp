// How fast the engine works on a chat request: while a measurement runs, a poller asks the
// engine's "/slots" route every 500 ms (each poll limited to 750 ms and 262144 bytes), turns
// two successive readings of the same task and phase into tokens per second, and publishes
// the rate and the phase ("prompt_processing" or "generation") in the state's generation
// sample for the generation route, and in the resource telemetry.
//
// A measurement is started right before a chat request goes to the engine and ends when the
// returned `GenerationGuard` is released. Every start takes a new measurement number; an older
// guard released later leaves the newer measurement alone. The poller holds the generation
// lock (and inside it the telemetry lock) only to publish, never while it waits; it waits on
// the state's clock. Nothing the poller meets reaches the chat request.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "korvel/base/async/task_set.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/engine/engines.hpp"

namespace korvel::server::engine {

inline constexpr auto generation_poll_period = std::chrono::milliseconds(500);
inline constexpr auto generation_poll_limit = std::chrono::milliseconds(750);
inline constexpr std::uint64_t slots_reply_limit = 262144;

// The poller's memory of its previous reading.
struct SlotSample {
  std::string phase;
  std::uint64_t id_task = 0;
  std::uint64_t count = 0;                                  // tokens done in that phase
  std::optional<std::chrono::steady_clock::time_point> at;  // none: the reading was unusable
};

struct SlotProgress {
  bool usable = false;
  double rate = 0;  // tokens per second when usable
};

// Takes one reading (none when the poll failed) at `now` into `sample` and says whether it
// gives a rate: a reading of one processing slot whose task and phase match the previous
// usable reading, with a count no lower, taken later.
SlotProgress read_slot_progress(SlotSample& sample, const base::json::JsonValue* reading,
                                std::chrono::steady_clock::time_point now);

// Ends its measurement when released: the poller is stopped, and the published values are
// cleared unless a newer measurement has started. Movable; one owner.
class GenerationGuard {
 public:
  GenerationGuard(Engines& engines, std::unique_ptr<base::TaskSet> poller,
                  std::uint64_t measurement);
  GenerationGuard(GenerationGuard&& other) noexcept;
  GenerationGuard& operator=(GenerationGuard&&) = delete;
  ~GenerationGuard();

  std::uint64_t measurement() const { return measurement_; }

 private:
  Engines* engines_;  // null once moved from
  std::unique_ptr<base::TaskSet> poller_;
  std::uint64_t measurement_;
};

// Starts a measurement of the engine at `base_url`, its poller running on `executor`.
GenerationGuard start_generation_metrics(const boost::asio::any_io_executor& executor,
                                         Engines& engines, std::string base_url,
                                         std::string api_key);

}  // namespace korvel::server::engine

// What the engine code publishes for the hardware and generation routes: the latest
// generation sample. The engine's generation watch marks it active when a generation starts,
// its poller fills in measurements, and the watch clears it when the generation ends; the
// routes only read it. Plain value, kept in the application state behind its own mutex
// (`SharedParts::generation`), beside the resident-engine record (`resident_engine`: null
// while no engine is loaded, else the object the engine start writes).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace korvel::server::engine {

struct GenerationSample {
  bool active = false;    // belongs to a generation that is being watched
  bool has_rate = false;  // `rate` holds a measurement
  double rate = 0.0;      // tokens per second
  std::optional<std::chrono::steady_clock::time_point> updated_at;  // of the last measurement
  std::optional<std::string> phase;  // "prompt_processing" or "generation"
  std::uint64_t measurement = 0;     // number of the latest measurement; one more at each start
};

}  // namespace korvel::server::engine

// Calibration: for one installed model, one engine and one GPU backend ("cuda" or "vulkan"),
// the largest number of layers the engine can put on one device. Its route (in the
// administration) checks the request against the records (`calibration_target`), takes the
// engine slot without waiting, holds the queue and launches an operation of kind
// "calibration"; `run_calibration` then bisects 1..999 layers, one fresh engine start and
// one-token test request per candidate, and verifies the winner. The operation shows the phase
// and the candidate while it runs and the result at its end; the model's profile is never
// changed (the result "applies_to" a profile draft only).
//
// The run owns the engine slot to its end and races every wait against the server's stop and
// a 100 ms look at the operation's cancel flag, all through its operation sink. The main lock
// is taken only briefly. The pure
// parts (`map_calibration_outcome`, `search_layers` over a given evaluation) are free of
// state.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "korvel/base/error.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/core_state/core_state.hpp"
#include "korvel/server/core_state/holds.hpp"
#include "korvel/server/core_state/operation_sink.hpp"
#include "korvel/server/engine/calibration_request.hpp"
#include "korvel/server/engine/engine_slot.hpp"
#include "korvel/server/engine/engines.hpp"
#include "korvel/server/targets/execution_target.hpp"

namespace korvel::server::engine {

inline constexpr std::uint32_t calibration_most_layers = 999;
inline constexpr std::uint64_t calibration_attempt_limit = 64;
inline constexpr std::uint32_t calibration_context_cap = 32768;
inline constexpr auto calibration_time_limit = std::chrono::seconds(600);
inline constexpr auto calibration_cancel_tick = std::chrono::milliseconds(100);

enum class Fit { fits, does_not_fit };
using CandidateOutcome = base::Result<Fit>;

// One candidate's outcome from the test request's result, whether the engine was seen on the
// chosen device and whether it ran out of device memory.
CandidateOutcome map_calibration_outcome(const base::Result<base::json::JsonValue>& answer,
                                         bool device_confirmed, bool memory_pressure);

// Evaluates one candidate in a phase ("calibrating" or "verifying"); `attempt` counts the
// evaluations of the run from 1.
using EvaluateCandidate = std::function<boost::asio::awaitable<CandidateOutcome>(
    std::string_view phase, std::uint32_t candidate, std::uint64_t attempt)>;

// The bisection over 1..999 starting at 999, then the verification of the best; a failed
// verification searches again below it. At most 64 evaluations ("CALIBRATION_INCONCLUSIVE"
// 503 beyond); "CALIBRATION_NO_GPU_FIT" 503 when nothing fits; an evaluation's error ends it.
boost::asio::awaitable<base::Result<std::uint32_t>> search_layers(
    const EvaluateCandidate& evaluate);

// The target a calibration request for `model` runs: its profile draft on the named engine
// with the backend asked for, the context capped at 32768. The caller holds the main lock.
// Errors: "INVALID_PROFILE" 400, "INVALID_BACKEND" 400, those of the model's resolution,
// "REVISION_CONFLICT" 409, "MODEL_ENGINE_INCOMPATIBLE" 400, "BACKEND_UNAVAILABLE" 400.
base::Result<targets::ExecutionTarget> calibration_target(const core_state::CoreState& records,
                                                          std::string_view model, Request request);

// Runs the calibration of `target` on the held slot, reporting to `operation`, to its end or
// 600 s; then stops the engine, gives the slot back and releases `hold` (the maintenance its
// starter took), and only then gives the outcome to the launcher, which finishes the
// operation: an operation read as ended holds nothing any more.
boost::asio::awaitable<base::Result<base::json::JsonValue>> run_calibration(
    std::shared_ptr<Engines> engines, targets::ExecutionTarget target,
    std::optional<EngineSlotLock::Held> slot, core_state::Hold hold,
    core_state::OperationSink& operation);

}  // namespace korvel::server::engine

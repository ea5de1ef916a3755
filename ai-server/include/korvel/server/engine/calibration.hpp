// Calibration: for one installed model, one engine and one GPU backend ("cuda" or "vulkan"),
// the largest number of layers the engine can put on one device. The route POST
// /api/v1/models/{id}/calibration checks the request, takes the engine slot without waiting,
// sets the maintenance flag (no job is admitted or started meanwhile) and answers 202 with the
// id of an operation of kind "calibration"; a task then bisects 1..999 layers, one fresh
// engine start and one-token test request per candidate, and verifies the winner. The
// operation shows the phase and the candidate while it runs and the result at its end; the
// model's profile is never changed (the result "applies_to" a profile draft only).
//
// The task owns the engine slot from the route's answer to its own end and races every wait
// against the server's stop and a 100 ms look at the operation's cancel flag. The main lock is
// taken only briefly. The pure parts (`map_calibration_outcome`, `search_layers` over a given
// evaluation) are free of state.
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
#include "korvel/base/http/message.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/engine/calibration_request.hpp"
#include "korvel/server/http/route.hpp"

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

// POST /api/v1/models/{id}/calibration: 202 with {"id": operation id}. Errors:
// "INVALID_PROFILE" 400, "INVALID_BACKEND" 400, those of the model's resolution,
// "REVISION_CONFLICT" 409, "MODEL_ENGINE_INCOMPATIBLE" 400, "BACKEND_UNAVAILABLE" 400,
// "ENGINE_BUSY" 409, those of starting the operation.
boost::asio::awaitable<base::Result<base::http::Response>> configure_calibration(
    const http::RouteCall& call, Request request);

}  // namespace korvel::server::engine

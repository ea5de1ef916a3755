// One inference job (or a calibration's test request) carried out on the engine:
// `engine_chat_request` has the slot resolve, start or keep the engine for the target, counts
// the prompt, sizes the context when the request asks for it, records the job's execution
// facts, then (but for a count) posts the chat completion and reads the answer whole or as a
// stream. A streamed answer's chunks are appended to the job's `events` as they arrive; the
// result is the engine's reply, the chunks object {"chunks": [...]} of a stream, the count
// object of a count job, or the Responses object of a Responses request.
//
// The caller holds the engine slot for the whole call; the main lock is taken only for short
// steps (never across a wait), the jobs.json write runs on the blocking pool. A caller that
// stops waiting drops the call at its current step: the engine connection is closed and the
// generation measurement ended. The engine is never stopped here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "korvel/base/error.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/engine/engine_slot.hpp"
#include "korvel/server/state/app_state.hpp"
#include "korvel/server/targets/execution_target.hpp"

namespace korvel::server::engine {

// A whole chat reply, the bytes of a stream, stored events and a result (memory estimate).
inline constexpr std::uint64_t chat_reply_limit = 8388608;
// One stream event up to its blank line.
inline constexpr std::size_t stream_event_limit = 1048576;

// The data payloads of one server-sent event ("data:" lines, leading white space removed),
// in order; a line ending in "\r" loses it.
std::vector<std::string> collect_sse_data(std::string_view event);

// Errors besides those of the parts called: "CONTEXT_EXCEEDED" 400, "COUNT_UNQUALIFIED" 400,
// "ENGINE_UNAVAILABLE" 503, "ENGINE_REQUEST_REJECTED" 400, "ENGINE_STREAM_INTERRUPTED" 503,
// "INVALID_ENGINE_STREAM" 503, "ENGINE_STREAM_FAILED" 503, "RESULT_TOO_LARGE" 503,
// "UNKNOWN_JOB" 503. With a `reader`, the completion is requested and its answer read on that
// executor (the rest runs on the caller's).
boost::asio::awaitable<base::Result<base::json::JsonValue>> engine_chat_request(
    EngineSlot& slot, const state::AppState& state, std::string_view job_id, std::string_view kind,
    const targets::ExecutionTarget& target, const base::json::JsonValue& request,
    std::optional<boost::asio::any_io_executor> reader = std::nullopt);

// The target with its profile's context set to `context`, or to the larger context of the
// slot's running engine when that engine serves the same model, engine and profile.
base::Result<targets::ExecutionTarget> target_with_context(const EngineSlot& slot,
                                                           const state::AppState& state,
                                                           const targets::ExecutionTarget& target,
                                                           std::uint32_t context);

}  // namespace korvel::server::engine

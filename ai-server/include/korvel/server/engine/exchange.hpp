// One exchange with the engine for a job or a calibration's test request (`exchange`): the
// slot resolves, starts or keeps the engine for the target, the prompt is counted, the
// context is sized when the call asks for it, the sink learns what runs the call, then (but
// for a count) the chat completion is posted and its answer read whole or as a stream.
//
// The exchange is a leaf: it knows nothing of jobs, the Responses API or operations. It
// reports to a sink its caller owns (`ExchangeSink`): the engine being chosen and ready, what
// runs the call, the parsed chunks of a streamed answer as they arrive; and it returns the
// end. The caller holds the engine slot for the whole call; no lock of the server's is taken
// here. A caller that stops waiting drops the call at its current step: the engine connection
// is closed and the generation measurement ended. The engine is never stopped here.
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
#include "korvel/server/engine/engines.hpp"
#include "korvel/server/targets/execution.hpp"
#include "korvel/server/targets/execution_target.hpp"

namespace korvel::server::engine {

// A whole chat reply, the bytes of a stream, stored events and a result (memory estimate).
inline constexpr std::uint64_t chat_reply_limit = 8388608;
// One stream event up to its blank line.
inline constexpr std::size_t stream_event_limit = 1048576;

// What one exchange asks of the engine.
struct ExchangeCall {
  targets::ExecutionTarget target;
  base::json::JsonValue request;  // the checked chat request, as its counting rules read it
  base::json::JsonValue body;     // its engine body (capability_knowledge::build_engine_body)
  bool stream = false;            // the completion is read as a stream
  bool count_only = false;        // count the prompt and answer the count
  bool automatic_context = false;  // fit the context to the prompt (a Responses request)
};

class ExchangeSink {
 public:
  virtual ~ExchangeSink() = default;
  // The engine is being chosen (and maybe started) for the call; it is ready again.
  virtual void loading() {}
  virtual void loaded() {}
  // The engine is loaded and the prompt fits: what runs the call.
  virtual void started(const targets::Execution& execution) = 0;
  // The chunks of one piece of a streamed answer, parsed, in order (the events before a fault
  // of the piece included). An error ends the exchange with it.
  virtual base::Result<void> chunks(std::vector<base::json::JsonValue> chunks) = 0;
};

// The data payloads of one server-sent event ("data:" lines, leading white space removed),
// in order; a line ending in "\r" loses it.
std::vector<std::string> collect_sse_data(std::string_view event);

// The engine's whole reply (an object whose `choices` is a non-empty array of objects), the
// count object {prompt_tokens, output_tokens, context, fits, exact} of a count, or null for a
// stream, whose chunks went to the sink. Errors besides those of the parts called:
// "CONTEXT_EXCEEDED" 400, "COUNT_UNQUALIFIED" 400, "ENGINE_UNAVAILABLE" 503,
// "ENGINE_REQUEST_REJECTED" 400, "ENGINE_STREAM_INTERRUPTED" 503, "INVALID_ENGINE_STREAM" 503,
// "ENGINE_STREAM_FAILED" 503, "INVALID_ENGINE_RESPONSE" 503 (a whole reply of another shape),
// "RESULT_TOO_LARGE" 503. With a `reader`, the completion is requested and its answer read on
// that executor, the sink called there (the rest runs on the caller's).
boost::asio::awaitable<base::Result<base::json::JsonValue>> exchange(
    Engines& engines, EngineSlot& slot, ExchangeCall call, ExchangeSink& sink,
    std::optional<boost::asio::any_io_executor> reader = std::nullopt);

// The target with its profile's context set to `context`, or to the larger context of the
// slot's running engine when that engine serves the same model, engine and profile.
base::Result<targets::ExecutionTarget> target_with_context(const EngineSlot& slot,
                                                           Engines& engines,
                                                           const targets::ExecutionTarget& target,
                                                           std::uint32_t context);

}  // namespace korvel::server::engine

// The shaping of an engine's chat answer for a Responses request: the conversion of a chat
// stream into Responses events, chunk by chunk, and the Responses object of a whole chat
// reply (reply_objects.hpp).
//
// A `StreamConverter` belongs to the one task that reads the engine's stream; it takes no
// lock. Each chunk is checked against the shape accepted from an engine, accumulated (text,
// reasoning, tool calls, finish reason, usage) and turned into the live events: the
// message's announcement and text deltas, each function call's announcement once both its id
// and name are known, and argument deltas. After the end marker the converter gives the whole
// chat reply, with the announcement order (`_korvel_stream_order`) and each call's stream
// index (`_korvel_stream_index`). Every failure is 503: "RESULT_TOO_LARGE" past 8 MiB of
// chunks, "INVALID_ENGINE_STREAM", "ENGINE_STREAM_INTERRUPTED"; after one, nothing more is
// called on the converter.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/base/error.hpp"
#include "korvel/base/json.hpp"
#include "korvel/base/clock.hpp"
#include "korvel/server/responses/reasoning_state.hpp"
#include "korvel/server/targets/interface.hpp"
#include "korvel/server/targets/execution_target.hpp"

namespace korvel::server::responses {

// The sum of the chunks' memory estimates (jobs::value_size) one stream may reach.
inline constexpr std::uint64_t max_stream_received = 8'388'608;
// Tool-call indexes run from 0 to this; a chunk holds at most this many plus one elements.
inline constexpr std::uint64_t max_tool_call_index = 127;
// The longest call id or function name.
inline constexpr std::size_t max_tool_call_text = 128;

// One tool call being assembled.
struct StreamToolCall {
  std::string id;
  std::string name;
  std::string arguments;
  std::uint64_t output_index = 0;
  bool started = false;  // announced; its id and name no longer change
};

// The state of one streamed answer; item ids are made from `id`, the job id.
struct StreamConverter {
  std::string id;
  std::optional<std::uint64_t> message_output_index;
  std::string content;
  std::string reasoning;
  std::vector<std::string> order;  // item ids in announcement order
  std::optional<std::string> finish_reason;
  base::json::JsonValue usage;  // null until a chunk carries one
  std::map<std::uint64_t, StreamToolCall> tool_calls;
  std::uint64_t received = 0;  // saturating
};

StreamConverter new_stream_converter(std::string job_id);

// The Responses events one parsed engine chunk gives (possibly none).
base::Result<std::vector<base::json::JsonValue>> convert_stream_chunk(
    StreamConverter& converter, const base::json::JsonValue& chunk);

// The whole chat reply assembled from the stream, once its end marker came.
base::Result<base::json::JsonValue> finish_stream_conversion(StreamConverter converter);

// The Responses object of a chat reply (whole or assembled from a stream) for the job
// `job_id` created at `created_at`, with the server's reasoning key and clock, the facts of
// the request's translation and the target's reasoning continuity.
base::Result<base::json::JsonValue> responses_from_chat_reply(
    const ReasoningKey& key, const base::Clock& clock, const targets::ResponsesFacts& facts,
    std::string_view job_id, const base::json::JsonValue& request,
    const targets::ExecutionTarget& target, std::uint64_t created_at,
    const base::json::JsonValue& reply);

}  // namespace korvel::server::responses

// The shaping of an engine's chat answer for a Responses request: the conversion of a chat
// stream into Responses events, chunk by chunk, and the Responses object of a whole chat
// reply. Not available in this build: no Responses request reaches an engine (the
// translation refuses them first), so each step answers "UNSUPPORTED_API" 400.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/base/error.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/jobs/execution_target.hpp"
#include "korvel/server/state/app_state.hpp"

namespace korvel::server::responses {

// The state of one streamed answer; its answer id is the job id.
struct StreamConverter {
  std::string response_id;
};

StreamConverter new_stream_converter(std::string job_id);

// The Responses events one parsed engine chunk gives (possibly none).
base::Result<std::vector<base::json::JsonValue>> convert_stream_chunk(
    StreamConverter& converter, const base::json::JsonValue& chunk);

// The whole chat reply assembled from the stream, once its end marker came.
base::Result<base::json::JsonValue> finish_stream_conversion(StreamConverter converter);

// The Responses object of a chat reply.
base::Result<base::json::JsonValue> responses_from_chat_reply(const state::AppState& state,
                                                              std::string_view job_id,
                                                              const base::json::JsonValue& request,
                                                              const jobs::ExecutionTarget& target,
                                                              std::uint64_t created_at,
                                                              const base::json::JsonValue& reply);

}  // namespace korvel::server::responses

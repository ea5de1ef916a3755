// The Responses object of an engine's chat reply: output items (the assistant message, one
// function call per tool call, and a sealed reasoning item when the model stopped to call
// tools after reasoning), the status from the finish reason, the request's own parameters
// echoed, and the usage. Item ids are made from the job id: "resp_", "msg_", "rs_" and
// "fc_{job}_{index}". A reply assembled from a stream (stream_conversion.hpp) also carries
// the order in which its items were announced, which the object keeps.
//
// Pure functions of their arguments and the immutable reasoning key; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "korvel/base/error.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/responses/reasoning_state.hpp"
#include "korvel/server/targets/interface.hpp"

namespace korvel::server::responses {

std::string response_id(std::string_view job_id);
std::string message_item_id(std::string_view job_id);
std::string reasoning_item_id(std::string_view job_id);
std::string function_call_item_id(std::string_view job_id, std::uint64_t index);

// What besides the reply the object depends on.
struct ReplyContext {
  const ReasoningKey& key;
  const targets::ResponsesFacts& facts;  // what the request's translation established
  std::string_view job_id;
  std::uint64_t created_at;  // the job's creation time
  bool continuity;           // the model can carry its reasoning to the next turn
  std::uint64_t now;         // the sealed record's `created_at`
};

// The Responses object of `reply` for the internal chat `request`. "INVALID_ENGINE_RESPONSE"
// 503 for every fault of the engine's reply (no first choice, no text finish reason or an
// unknown one, no message object, a tool call without text id, name or arguments, a repeated
// call id, broken stream order); "REASONING_CLIENT_KEY_REQUIRED" 400,
// "REASONING_CONTINUITY_UNAVAILABLE" 400 and the sealing errors when reasoning is to be
// returned.
base::Result<base::json::JsonValue> build_response_object(const ReplyContext& context,
                                                          const base::json::JsonValue& request,
                                                          const base::json::JsonValue& reply);

}  // namespace korvel::server::responses

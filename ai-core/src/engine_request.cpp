/*
 * Turns a chat request into the body sent to the engine, working on a copy so the caller's value
 * stays as it was.
 */
#include "korvel/core/engine_request.hpp"

namespace korvel::core {

using base::json::JsonValue;

JsonValue build_engine_request(const JsonValue& request) {
  JsonValue body = request;
  if (!body.is_object()) return body;
  base::json::remove_member_moving_last(body, "context_window");
  base::json::remove_member_moving_last(body, "_korvel_responses");
  if (const auto found = body.find("max_completion_tokens"); found != body.end()) {
    // The value is moved out first because the removal destroys the member that `found` points to.
    JsonValue limit = std::move(*found);
    base::json::remove_member_moving_last(body, "max_completion_tokens");
    body["max_tokens"] = std::move(limit);
  }
  if (const auto effort = body.find("reasoning_effort"); effort != body.end()) {
    // Only the text "none" turns thinking off; "low" gives true. The effort member itself stays in
    // the body.
    const bool thinking = !(effort->is_string() && effort->get_ref<const std::string&>() == "none");
    JsonValue switches = JsonValue::object();
    switches["enable_thinking"] = thinking;
    body["chat_template_kwargs"] = std::move(switches);
  }
  return body;
}

}  // namespace korvel::core

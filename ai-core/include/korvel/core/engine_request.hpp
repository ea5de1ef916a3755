// The body of the chat-completion request sent to a model's engine, made from a checked chat
// request: the server's own keys dropped, the one token limit the engine does not take under
// its OpenAI name renamed, and the reasoning effort turned into the engine's template switch.
// Pure function; any thread.
#pragma once

#include "korvel/base/json.hpp"

namespace korvel::core {

// A new value sharing nothing with `request` (which stays unchanged): `context_window` and
// `_korvel_responses` removed; `max_completion_tokens` removed and its value set as
// `max_tokens`; with `reasoning_effort` (kept), `chat_template_kwargs` replaced by
// {"enable_thinking": false for the text "none", true for anything else}. Other keys pass
// unchanged; a value that is not an object comes back as a copy.
base::json::JsonValue build_engine_request(const base::json::JsonValue& request);

}  // namespace korvel::core

// The translation of a request in the Responses format into the chat request a job runs: the
// top-level keys checked one by one, the parameters mapped to their chat names, the model
// and context window resolved, the conversation converted (input_conversation.hpp), the
// result validated as a chat request, and the private member `_korvel_responses` added for
// the reply side. Stateless: the Responses API keeps no conversation (`store` must be false).
// Any thread; the main lock is held only while the model is resolved.
#pragma once

#include "korvel/base/error.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/http/auth.hpp"
#include "korvel/server/state/app_state.hpp"

namespace korvel::server::responses {

// The chat request equivalent to `body`, carrying `_korvel_responses` {owner, verified_key,
// fingerprint, prefix, config, auto_context}, or the first refusal (status 400 unless a
// resolution or reasoning-state error says otherwise).
base::Result<base::json::JsonValue> translate_responses_request(const state::AppState& state,
                                                                const http::Auth& caller,
                                                                base::json::JsonValue body);

}  // namespace korvel::server::responses

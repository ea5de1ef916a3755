// The translation of a request in the Responses format into the chat request a job runs: the
// top-level keys checked one by one, the parameters mapped to their chat names, the model
// and context window resolved, the conversation converted (input_conversation.hpp), the
// result validated as a chat request, and the facts the reply side needs taken apart
// (`targets::ResponsesFacts`). Stateless: the Responses API keeps no conversation (`store`
// must be false). Any thread; the main lock is held only while the model is resolved.
#pragma once

#include "korvel/base/error.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/http/auth.hpp"
#include "korvel/server/responses/context.hpp"
#include "korvel/server/targets/interface.hpp"

namespace korvel::server::responses {

struct Translated {
  base::json::JsonValue chat;  // the chat request equivalent to the body
  targets::ResponsesFacts facts;
};

// The translation of `body`, or the first refusal (status 400 unless a resolution or
// reasoning-state error says otherwise).
base::Result<Translated> translate_responses_request(const ResponsesApi& api,
                                                     const http::Auth& caller,
                                                     base::json::JsonValue body);

}  // namespace korvel::server::responses

// The translation of a request in the Responses format into the chat request a job runs.
// Not available in this build: admission answers every Responses submission as an
// unsupported api. Any thread; the state is read under its own locks.
#pragma once

#include "korvel/base/error.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/http/auth.hpp"
#include "korvel/server/state/app_state.hpp"

namespace korvel::server::responses {

// The chat request equivalent to `body` (carrying the private member `_korvel_responses`),
// or the refusal. Not available yet: "UNSUPPORTED_API" 400.
base::Result<base::json::JsonValue> translate_responses_request(const state::AppState& state,
                                                                const http::Auth& caller,
                                                                base::json::JsonValue body);

}  // namespace korvel::server::responses

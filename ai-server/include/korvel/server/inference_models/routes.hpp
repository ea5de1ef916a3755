// GET /api/v1/inference/models: the description of the installed models (see
// description.hpp). The query is read before the caller's scope is checked, as a request body
// is on other routes. Route handler; may run on many threads at once.
#pragma once

#include "korvel/base/error.hpp"
#include "korvel/base/http/message.hpp"
#include "korvel/server/http/route.hpp"
#include "korvel/server/state/app_state.hpp"

namespace korvel::server::inference_models {

// 200 with the description; 400 in plain text for a query that cannot be read.
base::Result<base::http::Response> inferenceModels(const http::RouteCall<state::AppState>& call);

}  // namespace korvel::server::inference_models

// GET /api/v1/inference/models: the description of the installed models (see
// description.hpp). The query is read before the caller's scope is checked, as a request body
// is on other routes. Route handler; may run on many threads at once.
#pragma once

#include <memory>

#include "korvel/base/error.hpp"
#include "korvel/base/http/message.hpp"
#include "korvel/server/core_state/core_state.hpp"
#include "korvel/server/http/route.hpp"

namespace korvel::server::inference_models {

// The records the route reads, a handle that keeps the server's parts alive.
using ModelsCall = http::RouteCall<std::shared_ptr<core_state::CoreLock>>;

// 200 with the description; 400 in plain text for a query that cannot be read.
base::Result<base::http::Response> inferenceModels(const ModelsCall& call);

}  // namespace korvel::server::inference_models

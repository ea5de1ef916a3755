/*
 * Answers a request about inference models: the query is parsed first, a bad one becomes its
 * refusal, and a good one is described for the caller as JSON.
 */
#include "korvel/server/inference_models/routes.hpp"

#include "korvel/server/engine/model_queries.hpp"
#include "korvel/server/http/api_error.hpp"
#include "korvel/server/inference_models/description.hpp"

namespace korvel::server::inference_models {

base::Result<base::http::Response> inferenceModels(const ModelsCall& call) {
  const auto query = engine::parse_inference_models_query(call.request.query());
  if (!query) return engine::query_refusal(query.error());
  return http::json_ok(KORVEL_TRY(describe_inference_model(*call.parts, call.caller, *query)));
}

}  // namespace korvel::server::inference_models

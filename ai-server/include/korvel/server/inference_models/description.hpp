// The description of the installed models that clients read before they submit: per model
// what it can do, which context sizes it takes, which engine would run it, whether it can
// take requests as installed and profiled now (and why not), and the model fingerprint that
// admission compares with "x-korvel-model-fingerprint". Built from the installed offers, the
// profiles and the capability knowledge alone: nothing is loaded, started or written.
//
// `describe_installed_model` expects the caller to hold the main lock; `describe_inference_model`
// takes it itself for the whole walk and never waits while holding it. Any thread.
#pragma once

#include <optional>

#include "korvel/base/error.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/catalog/records.hpp"
#include "korvel/server/core_state/core_state.hpp"
#include "korvel/server/engine/model_queries.hpp"
#include "korvel/server/http/auth.hpp"

namespace korvel::server::inference_models {

// The `InferenceModel` of the installed model `model` as it would run with `window` (none:
// its profile's own context). A model that cannot run is described too, with `can_submit`
// false and the code of the resolution step that failed as `reason`.
base::json::JsonValue describe_installed_model(const core_state::CoreState& core,
                                               const catalog::Offer& model,
                                               std::optional<std::uint32_t> window);

// {data, discovery_loads_model: false, discovery_proves_inference: false}: the installed
// models in stored order, or only `query.model`. Errors: the scope refusal of "inference",
// "INVALID_MODEL_DISCOVERY" 400 for a query whose values are out of range,
// "MODEL_NOT_INSTALLED" 400 when the named model is not installed.
base::Result<base::json::JsonValue> describe_inference_model(
    core_state::CoreLock& main, const http::Auth& caller,
    const engine::InferenceModelsQuery& query);

}  // namespace korvel::server::inference_models

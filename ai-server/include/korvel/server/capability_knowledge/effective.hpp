// The effective capability knowledge of a model and the checks of a request against it, as
// admission and the engine client use them. The knowledge itself (the maker's signed
// capability documents, evaluated for one model, engine and context) is not evaluated in this
// build: every target is one without knowledge, for which the model offer's declared
// `capabilities` decide. Pure functions; callers hold the main lock where they read records.
#pragma once

#include <optional>

#include "korvel/base/error.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/jobs/execution_target.hpp"
#include "korvel/server/state/app_state.hpp"

namespace korvel::server::capability_knowledge {

// The model's effective capability knowledge, or none when the model has none. Not available
// yet: always none.
std::optional<base::json::JsonValue> evaluate_effective_capabilities(
    const state::StateRecords& core, const jobs::ExecutionTarget& target);

// Success, or the refusal of a request that uses what the knowledge does not back. A target
// without knowledge passes whatever the request needs.
base::Result<void> check_request_capabilities(const jobs::ExecutionTarget& target,
                                              const base::json::JsonValue& request);

// Whether a tested request profile covers the request (exact token counting). Without
// knowledge: true unless the request has an image part.
bool request_matches_tested_profile(const jobs::ExecutionTarget& target,
                                    const base::json::JsonValue& request);

// Records in the target's knowledge the assertions and evidence the request relies on;
// nothing to record without knowledge.
void collect_request_assertions(jobs::ExecutionTarget& target,
                                const base::json::JsonValue& request);

// The engine body of a checked request (`core::build_engine_request`), completed from the
// model's matched tested profile. Without knowledge there is no tested profile to add. The
// request is unchanged.
base::json::JsonValue apply_profile_to_engine_request(const jobs::ExecutionTarget& target,
                                                      const base::json::JsonValue& request);

}  // namespace korvel::server::capability_knowledge

// The effective capability knowledge of a model (`CapabilityKnowledge`): what the maker's
// capability-set document says about exactly this installed model, engine build and context
// window; and the checks of a chat request against it, at admission and again when the
// engine body is built. Pure functions; callers hold the main lock while they read the
// knowledge map.
#pragma once

#include <cstdint>

#include "korvel/base/error.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/capability_knowledge/knowledge_entry.hpp"
#include "korvel/server/catalog/records.hpp"
#include "korvel/server/jobs/execution_target.hpp"
#include "korvel/server/state/app_state.hpp"

namespace korvel::server::capability_knowledge {

// The record for `model` run by `engine` at `context_window` tokens. Never fails: what the
// knowledge does not back shows in its `reason`.
base::json::JsonValue evaluate_effective_capabilities(const KnowledgeMap& knowledge,
                                                      const catalog::Offer& model,
                                                      const catalog::Offer& engine,
                                                      std::uint32_t context_window);
// The same for a resolved target, at its profile's context window.
base::json::JsonValue evaluate_effective_capabilities(const state::StateRecords& core,
                                                      const jobs::ExecutionTarget& target);

// An effective assertion limited to exactly `window` tokens: a contextTokens minimum and a
// contextTokens maximum, both of that value.
bool assertion_measured_at_context(const base::json::JsonValue& assertion, std::uint64_t window);
// A supported effective assertion that is not measured at `window`.
bool assertion_unmeasured_at_context(const base::json::JsonValue& assertion, std::uint64_t window);

// Success, or the refusal of a request that relies on what the knowledge does not back:
// "CAPABILITY_QUALIFICATION_WITHDRAWN" 409, "CAPABILITY_UNAVAILABLE" 400 or
// "CAPABILITY_SCOPE_UNQUALIFIED" 400. A target without knowledge passes.
base::Result<void> check_request_capabilities(const jobs::ExecutionTarget& target,
                                              const base::json::JsonValue& request);

// Whether exact token counting is qualified for the request. Without knowledge: true unless
// the request has an image part.
bool request_matches_tested_profile(const jobs::ExecutionTarget& target,
                                    const base::json::JsonValue& request);

// Records in the target's knowledge (`assertion_ids`, `evidence_ids`) the supported
// assertions and evidence the request relies on; nothing without knowledge.
void collect_request_assertions(jobs::ExecutionTarget& target,
                                const base::json::JsonValue& request);

// Whether every limit of an effective assertion holds for the request at `window`.
bool assertion_limits_hold(const base::json::JsonValue& assertion, std::uint64_t window,
                           const base::json::JsonValue& request);

// The engine body of a checked request (`core::build_engine_request`), completed from the
// model's matched tested profile: `max_tokens` 1024 when the request sets no limit, and the
// settings of the first text profile whose effort is the request's `reasoning_effort`. The
// request is unchanged.
base::json::JsonValue apply_profile_to_engine_request(const jobs::ExecutionTarget& target,
                                                      const base::json::JsonValue& request);

}  // namespace korvel::server::capability_knowledge

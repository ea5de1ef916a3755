// The effective capability knowledge of a model (`CapabilityKnowledge`): what the maker's
// capability-set document says about exactly this installed model, engine build and context
// window; and the checks of a chat request against it, at admission and again once the
// engine has fitted an automatic context. Pure functions; callers hold the main lock while
// they read the knowledge map.
#pragma once

#include <cstdint>
#include <optional>

#include "korvel/base/error.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/capability_knowledge/knowledge_entry.hpp"
#include "korvel/server/catalog/records.hpp"

namespace korvel::server::capability_knowledge {

// The record for `model` run by `engine` at `context_window` tokens. Never fails: what the
// knowledge does not back shows in its `reason`.
base::json::JsonValue evaluate_effective_capabilities(const KnowledgeMap& knowledge,
                                                      const catalog::Offer& model,
                                                      const catalog::Offer& engine,
                                                      std::uint32_t context_window);

// An effective assertion limited to exactly `window` tokens: a contextTokens minimum and a
// contextTokens maximum, both of that value.
bool assertion_measured_at_context(const base::json::JsonValue& assertion, std::uint64_t window);
// A supported effective assertion that is not measured at `window`.
bool assertion_unmeasured_at_context(const base::json::JsonValue& assertion, std::uint64_t window);

// How a request came in, as far as its checks against the knowledge care.
struct RequestShape {
  bool responses = false;          // through the Responses API (its streams need knowledge)
  bool automatic_context = false;  // the window is fitted to the prompt, not asked for
};

// Success, or the refusal of a request that relies on what the knowledge does not back:
// "CAPABILITY_QUALIFICATION_WITHDRAWN" 409, "CAPABILITY_UNAVAILABLE" 400 or
// "CAPABILITY_SCOPE_UNQUALIFIED" 400. `knowledge` is a target's effective knowledge at
// `window` tokens; without any, the request passes.
base::Result<void> check_request_capabilities(const std::optional<base::json::JsonValue>& knowledge,
                                              std::uint64_t window,
                                              const base::json::JsonValue& request,
                                              RequestShape shape);

// Whether exact token counting is qualified for the request at `window` tokens. Without
// knowledge: true unless the request has an image part.
bool request_matches_tested_profile(const std::optional<base::json::JsonValue>& knowledge,
                                    std::uint64_t window, const base::json::JsonValue& request);

// Records in the knowledge (`assertion_ids`, `evidence_ids`) the supported assertions and
// evidence the request relies on.
void collect_request_assertions(base::json::JsonValue& knowledge,
                                const base::json::JsonValue& request, RequestShape shape);

// Whether every limit of an effective assertion holds for the request at `window`.
bool assertion_limits_hold(const base::json::JsonValue& assertion, std::uint64_t window,
                           const base::json::JsonValue& request);

}  // namespace korvel::server::capability_knowledge

// Fixed projections of the maker's capability documents: the limit and setting entries of a
// claim, the summaries of assertions and profiles that a model's capability identity
// digests, and the capability summary of a model's knowledge. Each output object has exactly the
// keys named, in that order; a missing input member becomes null. Pure functions; any thread.
#pragma once

#include <array>
#include <map>
#include <span>
#include <string>

#include "korvel/base/json.hpp"
#include "korvel/server/capability_knowledge/strict_json.hpp"

namespace korvel::server::capability_knowledge {

// Controls of a qualification by id.
using ControlTable = std::map<std::string, const base::json::JsonValue*, std::less<>>;

// {metric, relation, value} per element, in order.
base::json::JsonValue limit_entries(JsonList limits);

// {parameter, value} per setting: `parameter` of the control its `controlId` names (null
// when none does), `value` of the setting.
base::json::JsonValue setting_entries(JsonList settings, const ControlTable& controls);

// {capability, state} per element, in order.
base::json::JsonValue assertion_summaries(JsonList assertions);

// {domain, settings, omission, scope, assertions} per profile, `assertions` the canonical
// set of its assertion summaries.
base::json::JsonValue profile_summaries(JsonList profiles);

// {text, vision, json_schema, tools}: each the member of that name in the knowledge's
// `capabilities` object, copied whatever its type, or "unknown" when it is missing.
base::json::JsonValue model_capability_summary(const base::json::JsonValue& knowledge);

// The four capability names of a summary, in its order.
inline constexpr std::array<const char*, 4> summary_capabilities = {"text", "vision", "json_schema",
                                                                    "tools"};

// Sorts an array by the compact text of its elements in byte order, keeping equal ones in
// place.
void sort_canonically(base::json::JsonValue& array);
// Sorts canonically, then drops every element equal to the one kept before it.
void sort_canonically_unique(base::json::JsonValue& array);

}  // namespace korvel::server::capability_knowledge

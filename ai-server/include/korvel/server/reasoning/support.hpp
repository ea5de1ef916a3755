// How far a model supports reasoning effort: the support record shown to clients, the check
// of a request's "reasoning_effort" against the tested efforts, and the small rules over
// tested profiles and chat messages that the capability evaluation and the engine client
// share. Pure functions of their arguments; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korvel/base/error.hpp"
#include "korvel/base/json.hpp"

namespace korvel::server::reasoning {

// {state, efforts, continuity, evidence, reason}: copied from a target's effective knowledge
// (null for what it lacks; `evidence` "sha256:" and the evidence digest); without knowledge
// "unknown", no efforts, no continuity, no evidence and no `reason` member.
base::json::JsonValue reasoning_support_json(const std::optional<base::json::JsonValue>& knowledge);

// Success when the request has no "reasoning_effort", or one equal (same JSON kind and
// content) to a tested effort; else "UNSUPPORTED_REASONING_EFFORT" 400. A model without
// knowledge refuses every request that names an effort.
base::Result<void> check_reasoning_effort(const std::optional<base::json::JsonValue>& knowledge,
                                          const base::json::JsonValue& request);

// `count` plus the "image_url" parts of one chat message (a fold step over `messages`).
std::uint64_t count_image_parts(std::uint64_t count, const base::json::JsonValue& message);

// The text `settings.reasoning_effort` of a tested profile, or none.
std::optional<std::string> profile_reasoning_effort(const base::json::JsonValue& profile);

// With a requested effort: the profile's `settings.reasoning_effort` (null when missing)
// equals it. Without one: the profile's settings are an empty object and its `omission` is
// "tested".
bool profile_matches_effort(const std::optional<base::json::JsonValue>& effort,
                            const base::json::JsonValue& profile);

// The efforts of the tested profiles whose reasoning capability is "supported", in byte order
// without repeats: the `efforts` list of a model's knowledge.
std::vector<std::string> tested_reasoning_efforts(const base::json::JsonValue& profiles);

}  // namespace korvel::server::reasoning

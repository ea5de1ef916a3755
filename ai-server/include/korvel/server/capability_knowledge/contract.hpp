// The check of a model's capability-set document: valid against the embedded schema and
// consistent in every cross-reference, with itself, with the signed model manifest of the
// package and with the signed engine manifests of the builds it names; and the check that a
// new revision follows the one held. Both only read their inputs and return the first broken
// rule as one error. Pure functions; any thread (they share only the read-only schema).
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "korvel/base/error.hpp"
#include "korvel/base/json.hpp"

namespace korvel::server::capability_knowledge {

// Engine manifests by the digest text a build's `manifest.sha256` names.
using EngineManifests = std::map<std::string, base::json::JsonValue, std::less<>>;

// Success, Error{"INVALID_CAPABILITY_KNOWLEDGE", 400} for a broken rule, or
// Error{"INVALID_WEVRA_CATALOG", 503} when an engine manifest's archive digest is no digest.
base::Result<void> check_capability_contract(const base::json::JsonValue& document,
                                             const base::json::JsonValue& model_manifest,
                                             const EngineManifests& engine_manifests);

// Success when `next` follows `previous`, whose root document had the SHA-256 text
// `previous_sha256`; otherwise Error{"INVALID_CAPABILITY_KNOWLEDGE", 400}.
base::Result<void> check_contract_chain(const base::json::JsonValue& next,
                                        const base::json::JsonValue& previous,
                                        std::string_view previous_sha256);

// Items by their text `id`, in byte order of the ids; a missing, non-text or repeated id is
// INVALID_CAPABILITY_KNOWLEDGE.
using IdIndex = std::map<std::string, const base::json::JsonValue*, std::less<>>;
base::Result<IdIndex> index_by_id(std::span<const base::json::JsonValue> items);

// INVALID_CAPABILITY_KNOWLEDGE when any object at any depth has a `requiredCapabilities`
// that is anything but an empty array.
base::Result<void> check_required_capabilities(const base::json::JsonValue& value);

// The (evidence record, case) a case reference names, or INVALID_CAPABILITY_KNOWLEDGE.
base::Result<std::pair<const base::json::JsonValue*, const base::json::JsonValue*>>
find_matching_evidence(const base::json::JsonValue& case_ref, const IdIndex& evidence);

// (date-time part, fraction part) of `issuedAt`: the first 19 bytes, then the rest without
// trailing "Z"s and leading "."s, padded with "0" to 20 characters. Compared as bytes, the
// pairs order revisions in time.
base::Result<std::pair<std::string, std::string>> issued_at_order_key(
    const base::json::JsonValue& document);

}  // namespace korvel::server::capability_knowledge

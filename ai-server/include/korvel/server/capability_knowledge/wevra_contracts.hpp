// The contracts of the maker's documents, applied to already parsed JSON before anything is
// installed or recorded: the model and engine manifests (against their catalog entries), the
// qualification document and the two evidence documents (against the model manifest). A
// missing key reads as null and fails every rule that does not call it optional. Every
// refusal is Error{"INVALID_WEVRA_CATALOG", 503}, without naming the field. Pure functions;
// any thread.
#pragma once

#include <initializer_list>
#include <string_view>
#include <vector>

#include "korvel/base/error.hpp"
#include "korvel/base/json.hpp"
#include "korvel/core/semver.hpp"
#include "korvel/server/catalog/records.hpp"

namespace korvel::server::capability_knowledge {

base::Result<std::vector<catalog::Artifact>> check_model_manifest(
    const base::json::JsonValue& manifest, const base::json::JsonValue& entry);

// `platform` names the platform the server runs on ("linux").
base::Result<std::vector<catalog::Artifact>> check_engine_manifest(
    const base::json::JsonValue& manifest, const base::json::JsonValue& entry,
    std::string_view platform);

base::Result<void> check_qualification_document(const base::json::JsonValue& document,
                                                const base::json::JsonValue& manifest);

// `kind` is "measurements" or "provenance".
base::Result<void> check_evidence_document(const base::json::JsonValue& document,
                                           std::string_view kind,
                                           const base::json::JsonValue& manifest);

// `schemaVersion`: a Semantic Versioning 2.0.0 text without pre-release whose major is one
// of `majors`.
base::Result<core::SemVer> check_schema_version(const base::json::JsonValue& document,
                                                std::initializer_list<std::uint64_t> majors);

// `artifacts`: 1 to 4096 entries read in order with one set of seen paths.
base::Result<std::vector<catalog::Artifact>> read_artifact_list(
    const base::json::JsonValue& document, bool mode_required, bool media_type_required);

}  // namespace korvel::server::capability_knowledge

// The file entries of the maker's signed manifests, and the one reader of SHA-256 digest
// texts in the maker's documents. An entry becomes a checked `catalog::Artifact`; a
// manifest's entries are read with one set of the paths seen so far, so paths that differ
// only in letter case are refused. Pure functions; any thread.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "korvel/base/error.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/catalog/records.hpp"

namespace korvel::server::capability_knowledge {

// Every refusal of a maker's document: Error{"INVALID_WEVRA_CATALOG", 503}.
std::unexpected<base::Error> invalid_wevra_catalog_error();

// 64 lower-case hex digits from 64 hex digits of either case, optionally after "sha256:";
// otherwise invalid_wevra_catalog_error().
base::Result<std::string> parse_sha256_digest(std::string_view text);

// Lower-cased paths already read from the same manifest.
using SeenPaths = std::set<std::string>;

// One entry of a manifest's `artifacts`. With `media_type_required`, `mediaType` must be a
// lower-case type/subtype and `sizeBytes` at least 1; with `mode_required`, `mode` must be
// 420 or 493 and is kept. Adds the path to `seen`.
base::Result<catalog::Artifact> read_manifest_artifact(const base::json::JsonValue& entry,
                                                       SeenPaths& seen, bool media_type_required,
                                                       bool mode_required);

// Whether a manifest path belongs to the layout of a model package.
bool is_model_package_entry(std::string_view path);

}  // namespace korvel::server::capability_knowledge

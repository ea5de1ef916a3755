// One revision of a model's capability knowledge as the maker signs it: the subject that ties
// it to an installed offer, the check of one signed document, and the check of a whole
// revision (root document, model manifest, engine build manifests, evidence files) that gives
// a `KnowledgeEntry`. Files a revision needs come from the stores already held first; only
// what neither holds is asked of a `DocumentSource`, and with none (the start-up check of a
// cache) such a file fails the revision.
//
// Codes: "INVALID_CAPABILITY_KNOWLEDGE" (400) for every broken rule of this file;
// "MANIFEST_SIGNATURE_INVALID" (400), "INVALID_WEVRA_PUBLIC_KEY" (503),
// "INVALID_CAPABILITY_JSON" (400) from the signature and JSON checks; a source's own errors
// pass unchanged.
//
// Pure functions and coroutines that touch nothing but their arguments; any thread. The
// coroutine runs on its caller's executor and suspends only inside the source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "korvel/base/error.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/capability_knowledge/knowledge_entry.hpp"
#include "korvel/server/capability_knowledge/strict_json.hpp"
#include "korvel/server/catalog/records.hpp"

namespace korvel::server::capability_knowledge {

// Caps, in bytes.
inline constexpr std::size_t kRootDocumentLimit = 1'048'576;  // root and model manifest
inline constexpr std::size_t kEngineManifestLimit = 262'144;
inline constexpr std::size_t kReferencedFileLimit = 2'097'152;
inline constexpr std::size_t kRevisionBytesLimit = 8'388'608;  // root plus stored files
// A store holds fewer files than this, with at most this many Base64 characters in all.
inline constexpr std::size_t kStoreFilesLimit = 128;
inline constexpr std::size_t kStoreBase64Limit = 11'184'810;
inline constexpr std::size_t kDescriptorReferencesLimit = 128;

// Referenced files of a revision: SHA-256 text to standard Base64.
using ReferenceStore = std::map<std::string, std::string, std::less<>>;

// Fetches the file at `url` (a text the revision's descriptor names) within `cap` bytes.
using DocumentSource = std::function<boost::asio::awaitable<base::Result<std::string>>(
    std::string url, std::uint64_t cap)>;

// {model, version, platform, architecture} of `value`, each its member of that name or null.
base::json::JsonValue match_capability_subject(const base::json::JsonValue& value);

// The subject an installed "wevra-files" model offer is known by, from its id, version and
// download URL.
base::Result<base::json::JsonValue> capability_subject_for_installation(
    const catalog::Offer& offer);

// The parsed document when `bytes` are within `limit`, match the reference's size and
// digest, and carry the built-in key's signature.
base::Result<base::json::JsonValue> verify_capability_knowledge(
    std::string_view bytes, const base::json::JsonValue& reference, std::size_t limit);

// The whole revision of `descriptor` with its root document (`root`, Base64). `previous`
// holds the files of the revision held before; `source` is none for the cache-only check.
// All arguments must outlive the call.
boost::asio::awaitable<base::Result<KnowledgeEntry>> verify_capability_revision(
    const base::json::JsonValue& descriptor, const std::string& root,
    const std::optional<std::string>& etag, const ReferenceStore& previous,
    const DocumentSource* source);

// The same without a source, run to its end on the calling thread (it never waits).
base::Result<KnowledgeEntry> verify_cached_revision(const base::json::JsonValue& descriptor,
                                                    const std::string& root,
                                                    const std::optional<std::string>& etag,
                                                    const ReferenceStore& stored);

// Whether the job qualification (`assertion_ids`, `evidence_ids`) names a withdrawn id.
bool qualification_uses_withdrawn_ids(const std::optional<base::json::JsonValue>& qualification,
                                      JsonList withdrawn_assertions, JsonList withdrawn_evidence);

}  // namespace korvel::server::capability_knowledge

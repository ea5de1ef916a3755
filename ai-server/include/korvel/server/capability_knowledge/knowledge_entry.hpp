// The verified capability knowledge of one installed model (`KnowledgeEntry`), kept in the
// knowledge map of the server state under the model offer's id, and the proof from its
// evidence that an assertion a tested profile does not list still holds for exact token
// counting. Plain values and a pure function; callers hold the main lock while reading the
// map.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "korvel/base/json.hpp"

namespace korvel::server::capability_knowledge {

struct KnowledgeEntry {
  base::json::JsonValue descriptor;  // the revision descriptor; `document.sha256` digests root
  std::string root;                  // the root document's bytes as standard Base64
  // Referenced files: their SHA-256 text to their bytes as standard Base64.
  std::map<std::string, std::string, std::less<>> references;
  std::optional<std::string> etag;
  base::json::JsonValue document;      // the parsed, checked capability-set document
  base::json::JsonValue availability;  // {subject, builds}, or null
  std::string freshness = "unknown";   // or "verified-at-read"
  std::optional<std::uint64_t> observed_at;
  std::optional<std::string> refresh_error;
};

using KnowledgeMap = std::map<std::string, KnowledgeEntry, std::less<>>;

// Evidence files are read strictly up to this size.
inline constexpr std::size_t kEvidenceFileLimit = 2'097'152;

// Whether the entry's evidence proves the "tokens.count_exact" assertion for the tested
// profile of the qualification (all three taken from the entry's document). Never fails: a
// document or evidence file that does not fit proves nothing.
bool count_assertion_qualifies(const KnowledgeEntry& entry,
                               const base::json::JsonValue& qualification,
                               const base::json::JsonValue& profile,
                               const base::json::JsonValue& assertion);

}  // namespace korvel::server::capability_knowledge

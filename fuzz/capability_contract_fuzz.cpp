// Fuzz target over the capability document checks: the strict capability reader, the
// capability-set schema, the contract (the document checked against itself as model manifest,
// and with its own text as an engine manifest), the chain check, and the maker's document
// contracts. Beyond "no crash": a document the contract accepts is valid against the schema.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "korvel/server/capability_knowledge/contract.hpp"
#include "korvel/server/capability_knowledge/schema.hpp"
#include "korvel/server/capability_knowledge/strict_json.hpp"
#include "korvel/server/capability_knowledge/wevra_contracts.hpp"

namespace ck = korvel::server::capability_knowledge;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto document = ck::parse_capability_json(text, 1 << 20);
  if (!document) return 0;
  const bool schema_valid = ck::capability_set_schema().valid(*document);
  ck::EngineManifests manifests;
  for (const auto& engine : ck::member_array(*document, "engines"))
    for (const auto& build : ck::member_array(engine, "builds"))
      if (const auto* manifest = korvel::base::json::find_member(build, "manifest"))
        if (const auto* sha = korvel::base::json::find_member(*manifest, "sha256");
            sha && sha->is_string() && manifests.size() < 4)  // copies of a 1 MiB document
          manifests.emplace(sha->get<std::string>(), *document);
  const auto checked = ck::check_capability_contract(*document, *document, manifests);
  if (checked && !schema_valid) std::abort();
  (void)ck::check_contract_chain(*document, *document, "");
  (void)ck::check_model_manifest(*document, *document);
  (void)ck::check_engine_manifest(*document, *document, "linux");
  (void)ck::check_qualification_document(*document, *document);
  (void)ck::check_evidence_document(*document, "measurements", *document);
  (void)ck::check_evidence_document(*document, "provenance", *document);
  return 0;
}

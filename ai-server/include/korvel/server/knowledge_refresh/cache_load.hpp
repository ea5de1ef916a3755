// The start-up restore of capability knowledge: every eligible installed model ("wevra-files"
// model offers) gets back the knowledge its cache file holds, checked again from scratch and
// without the network, so that admission can use it before the server is ready. A refused
// file is logged once ("capability_cache_rejected", with its code) and left as it is; a
// missing one is silent. Nothing here stops the start.
//
// Blocks on the disk and on hashing: call it on the blocking pool, before the refresh task
// starts and while no request is answered (the server runs it beside its first listeners
// and holds every request but /health until it has ended). The files are checked several at once on
// other threads of that pool (within a bound on the bytes in flight), each on its own; entries are
// made and refusals logged afterwards in the offers' order, so the outcome is that of checking them
// one after the other. Takes the main lock only to copy the offers and to insert each entry.
#pragma once

#include <filesystem>
#include <string_view>

#include "korvel/base/error.hpp"
#include "korvel/server/capability_knowledge/knowledge_entry.hpp"
#include "korvel/server/catalog/records.hpp"
#include "korvel/server/knowledge_refresh/parts.hpp"

namespace korvel::server::knowledge_refresh {

// Whether the refresh keeps knowledge for this installed offer.
bool is_knowledge_eligible(const catalog::Offer& offer);

// "capabilities/<offer id>.json".
std::string capability_cache_name(std::string_view offer_id);

// The verified entry of one offer's cache file (freshness "unknown"); none when the file does
// not exist. Never fetches.
base::Result<std::optional<capability_knowledge::KnowledgeEntry>> restore_capability_cache(
    const std::filesystem::path& data_directory, const catalog::Offer& offer);

void load_capability_cache(const RefreshParts& parts);

}  // namespace korvel::server::knowledge_refresh

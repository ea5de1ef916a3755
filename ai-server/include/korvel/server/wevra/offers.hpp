// Offers built from the maker's catalog: an engine offer ("wevra-engine") from a qualified
// entry of the engines listing and its verified build manifest; a model offer
// ("wevra-files") from an available entry of the models listing, its verified manifest and
// the qualification and evidence documents it lists. The assembly steps are pure (they take
// the fetched documents) so that they can be checked without a network; the two coroutines
// fetch and verify first. Every offer passes the offer rules before it is returned.
//
// Codes: "INVALID_WEVRA_CATALOG" (503) for entries and documents that break a rule,
// "MODEL_LAYOUT_UNSUPPORTED" (503) for a model without exactly one weights file, the offer
// rules' codes (400), and those of the service client and the manifest checks.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "korvel/base/error.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/catalog/records.hpp"
#include "korvel/server/wevra/service.hpp"

namespace korvel::server::wevra {

// Whether the engines listing's entry is used: "qualification"."status" is "qualified".
bool is_qualified_engine_entry(const base::json::JsonValue& entry);
// Whether the models listing's entry is used: "status" and "storageStatus" "available" and
// "archived" false.
bool is_available_model_entry(const base::json::JsonValue& entry);

// The engine offer of an entry whose manifest has been verified.
base::Result<catalog::Offer> engine_offer(const Service& service,
                                          const base::json::JsonValue& entry,
                                          const base::json::JsonValue& manifest);

// What the model offer is built from, once fetched and checked.
struct ModelDocuments {
  base::json::JsonValue manifest;
  std::vector<catalog::Artifact> listed;
  std::string folder_url;  // the manifest's folder, ending in "/"
  base::json::JsonValue qualification;
  std::map<std::string, base::json::JsonValue> evidence;
};

// The model offer of an entry from its checked documents and the catalog's engine ids.
base::Result<catalog::Offer> model_offer(const base::json::JsonValue& entry,
                                         const ModelDocuments& documents,
                                         std::span<const std::string> engine_ids);

// Verifies the entry's manifest and builds its engine offer.
boost::asio::awaitable<base::Result<catalog::Offer>> parse_engine_entry(
    const Service& service, const base::json::JsonValue& entry);

// Verifies the entry's manifest, fetches and checks its listed documents (qualification,
// then measurements, then provenance) and builds its model offer.
boost::asio::awaitable<base::Result<catalog::Offer>> parse_model_manifest(
    const Service& service, const base::json::JsonValue& entry,
    std::span<const std::string> engine_ids);

}  // namespace korvel::server::wevra

// What installing one catalog offer means, worked out before anything is downloaded: the
// offer, the engine that goes with a model (an installed one reused when it can be), the
// download sizes, the disk-space assessment, the reason that forbids it if any, and the
// `plan_token` that lets the confirming request see whether anything changed since the
// preview. A plan is computed afresh for every request and kept nowhere.
//
// Codes: the catalog fetch's, "UNKNOWN_OFFER" (400), "INCOMPATIBLE_ENGINE" (400),
// "STORAGE_UNAVAILABLE" (500). Reasons (no error: `can_install` false): "ALREADY_INSTALLED",
// "ENGINE_OFFER_MISSING", "PLATFORM_MISMATCH", "INSTALLATION_SPACE_REQUIRED".
//
// A coroutine on the caller's executor; the assessment runs on the blocking pool. The main
// lock and the storage record's read lock are held only while copying.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "korvel/base/error.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/catalog/records.hpp"
#include "korvel/server/component_storage/installation.hpp"
#include "korvel/server/component_storage/records.hpp"
#include "korvel/server/component_storage/storage_record.hpp"
#include "korvel/server/core_state/core_state.hpp"
#include "korvel/server/wevra/catalog_fetch.hpp"

namespace korvel::server::installation {

struct InstallationPlan {
  // The chosen engine first unless it is reused, then the model; an engine offer alone.
  std::vector<catalog::Offer> offers;
  std::string plan_token;
  // The preview object the preview route answers.
  base::json::JsonValue preview;
  std::optional<std::string> reason;
};

// What a plan reads: the catalog (fetched anew), the installed components and the layout.
struct PlanParts {
  wevra::CatalogSource& catalogs;
  core_state::CoreLock& records;
  component_storage::StorageRecord& storage;
};

// The choices of a plan from a catalog and the installed offers; pure. The capacity and
// its reason are added by plan_installation.
struct PlanChoice {
  catalog::Offer offer;
  std::optional<catalog::Offer> model;
  std::optional<catalog::Offer> engine;
  std::vector<catalog::Offer> candidates;
  bool engine_reused = false;
  std::optional<std::string> reason;
  std::vector<catalog::Offer> offers;
};
base::Result<PlanChoice> choose_plan(const catalog::Catalog& catalog,
                                     std::span<const catalog::Offer> installed,
                                     const component_storage::OfferReference& body);

// SHA-256 (lower-case hex) of the compact {"offer", "sha256", "engine", "reused", "total",
// "layout"} text.
base::Result<std::string> plan_token(const PlanChoice& choice,
                                     const component_storage::Layout& layout);

boost::asio::awaitable<base::Result<InstallationPlan>> plan_installation(
    const PlanParts& parts, const component_storage::OfferReference& body);

}  // namespace korvel::server::installation

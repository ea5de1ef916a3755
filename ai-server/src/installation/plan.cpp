/*
 * Works out what installing an offer would involve, without installing anything. plan_installation
 * fetches the catalogue, copies the installed list, lets choose_plan pick the engine and the
 * downloads, and then assesses the space they need. An unknown offer or an unsuitable named engine
 * is an error, whereas an obstacle such as a platform mismatch becomes a reason inside an
 * otherwise full plan. The plan token is a hash over the choice and the storage layout, so it can
 * be compared later.
 */
#include "korvel/server/installation/plan.hpp"

#include <algorithm>

#include "korvel/base/blocking.hpp"
#include "korvel/base/crypto/digest.hpp"
#include "korvel/server/catalog/selection.hpp"
#include "korvel/server/installation/capacity.hpp"

namespace korvel::server::installation {
namespace {

using base::json::JsonValue;
using catalog::Offer;

// The digest counts as well as the id: an installed engine with the same id but another sha256 is
// not reused.
bool installed_same(std::span<const Offer> installed, const Offer& offer) {
  return std::ranges::any_of(
      installed, [&](const Offer& o) { return o.id == offer.id && o.sha256 == offer.sha256; });
}

std::optional<std::uint64_t> engine_download_bytes(const PlanChoice& choice) {
  if (!choice.engine) return std::nullopt;
  return choice.engine_reused ? 0 : choice.engine->download_bytes;
}

std::uint64_t model_download_bytes(const PlanChoice& choice) {
  return choice.model ? choice.model->download_bytes : 0;
}

// Without an engine there is no total, rather than a zero. A model of 4,000 bytes and an engine of
// 500 give 4,500, or 4,000 when that engine is reused.
std::optional<std::uint64_t> total_download_bytes(const PlanChoice& choice) {
  const auto engine = engine_download_bytes(choice);
  if (!engine) return std::nullopt;
  return model_download_bytes(choice) + *engine;
}

JsonValue optional_number(std::optional<std::uint64_t> value) {
  return value ? JsonValue(*value) : JsonValue();
}

JsonValue optional_offer(const std::optional<Offer>& offer) {
  return offer ? catalog::offer_to_value(*offer) : JsonValue();
}

}  // namespace

base::Result<PlanChoice> choose_plan(const catalog::Catalog& catalog,
                                     std::span<const Offer> installed,
                                     const component_storage::OfferReference& body) {
  const auto found = std::ranges::find_if(catalog.offers, [&](const Offer& o) {
    return o.id == body.offer && !(o.kind == catalog::OfferKind::release);
  });
  if (found == catalog.offers.end()) return base::fail("UNKNOWN_OFFER", 400);

  PlanChoice choice;
  choice.offer = *found;
  // An equal id is enough here, whatever the digest. Later checks in this function overwrite the
  // reason, so the last one that applies wins.
  if (std::ranges::any_of(installed, [&](const Offer& o) { return o.id == choice.offer.id; }))
    choice.reason = "ALREADY_INSTALLED";
  if (choice.offer.kind == catalog::OfferKind::model) choice.model = choice.offer;
  if (choice.offer.kind == catalog::OfferKind::engine) choice.engine = choice.offer;

  choice.candidates =
      catalog::installable_engine_offers(catalog.offers, choice.offer.compatible_engines);
  std::ranges::stable_sort(choice.candidates, catalog::precedes_by_offer_version);

  if (choice.model) {
    if (body.engine) {
      const auto named = std::ranges::find(choice.candidates, *body.engine, &Offer::id);
      if (named == choice.candidates.end()) return base::fail("INCOMPATIBLE_ENGINE", 400);
      choice.engine = *named;
    } else if (!choice.candidates.empty()) {
      // Prefers the first candidate in sorted order that is already installed, even behind a
      // better-placed one, because it costs no download. Otherwise front() is taken, which exists
      // since the list is not empty.
      const auto reusable = std::ranges::find_if(
          choice.candidates, [&](const Offer& o) { return installed_same(installed, o); });
      choice.engine = reusable != choice.candidates.end() ? *reusable : choice.candidates.front();
    }
    if (!choice.engine)
      choice.reason = "ENGINE_OFFER_MISSING";
    else
      choice.engine_reused = installed_same(installed, *choice.engine);
  }
  // Tests only offers that are not models. A missing platform or architecture counts as a match,
  // not as a mismatch.
  if (!choice.model && ((choice.offer.platform && *choice.offer.platform != "linux") ||
                        (choice.offer.architecture && *choice.offer.architecture != "x86_64")))
    choice.reason = "PLATFORM_MISMATCH";

  // The engine goes ahead of the model, and a reused engine stays out because it needs no
  // download.
  if (choice.engine && !choice.engine_reused) choice.offers.push_back(*choice.engine);
  if (choice.model) choice.offers.push_back(*choice.model);
  return choice;
}

base::Result<std::string> plan_token(const PlanChoice& choice,
                                     const component_storage::Layout& layout) {
  // A change in any of these values changes the token. If the chosen engine gets installed between
  // two plans, for example, both reused and total differ.
  JsonValue material = JsonValue::object();
  material["offer"] = choice.offer.id;
  material["sha256"] = choice.offer.sha256;
  material["engine"] =
      choice.engine ? JsonValue::array({choice.engine->id, choice.engine->sha256}) : JsonValue();
  material["reused"] = choice.engine_reused;
  material["total"] = optional_number(total_download_bytes(choice));
  material["layout"] = KORVEL_TRY(component_storage::layout_to_value(layout));
  return base::crypto::sha256_hex(base::json::write_json_compact(material));
}

boost::asio::awaitable<base::Result<InstallationPlan>> plan_installation(
    const PlanParts& parts, const component_storage::OfferReference& body) {
  KORVEL_CO_TRY_AWAIT(const auto fetched,
                      co_await parts.catalogs.fetch_catalog(parts.records, parts.storage));
  std::vector<Offer> installed;
  {
    // The inner block gives up read access before the next co_await; everything after it works on
    // the copy.
    auto records = parts.records.read();
    installed = records->installed;
  }
  PlanChoice choice = KORVEL_CO_TRY(choose_plan(fetched, installed, body));
  const component_storage::Layout layout = KORVEL_CO_TRY(parts.storage.layout());
  auto token = KORVEL_CO_TRY(plan_token(choice, layout));

  // Points into choice, and the lambda below refers to locals as well, so choice.engine must stay
  // untouched until the await has finished.
  const Offer* reused = choice.engine_reused ? &*choice.engine : nullptr;
  const component_storage::InstallationCapacity capacity =
      co_await base::run_blocking(base::blocking_pool(), [&] {
        return plan_installation_space(parts.storage, choice.offers, reused, parts.records.clock());
      });
  // A lack of space is reported only when no earlier reason stands.
  if (!choice.reason && capacity.status == component_storage::CapacityStatus::insufficient)
    choice.reason = "INSTALLATION_SPACE_REQUIRED";

  InstallationPlan plan;
  JsonValue& preview = plan.preview = JsonValue::object();
  preview["offer"] = catalog::offer_to_value(choice.offer);
  preview["model"] = optional_offer(choice.model);
  preview["engine"] = optional_offer(choice.engine);
  JsonValue engines = JsonValue::array();
  for (const Offer& candidate : choice.candidates)
    engines.push_back(catalog::offer_to_value(candidate));
  preview["engines"] = std::move(engines);
  preview["engine_reused"] = choice.engine_reused;
  preview["model_download_bytes"] = model_download_bytes(choice);
  preview["engine_download_bytes"] = optional_number(engine_download_bytes(choice));
  preview["total_download_bytes"] = optional_number(total_download_bytes(choice));
  preview["can_install"] = !choice.reason;
  preview["reason"] = choice.reason ? JsonValue(*choice.reason) : JsonValue();
  preview["plan_token"] = token;
  preview["capacity"] = component_storage::install_assessment_to_value(capacity);
  // These moves empty choice and token, so they must follow the preview, which still reads the
  // reason and the token.
  plan.offers = std::move(choice.offers);
  plan.plan_token = std::move(token);
  plan.reason = std::move(choice.reason);
  co_return plan;
}

}  // namespace korvel::server::installation

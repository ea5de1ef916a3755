/*
 * Filters and orders catalog offers, working on a span it only reads and returning new lists. The
 * installable list applies one predicate to each offer through keep_in_order, so the rule for what
 * can be installed sits in a single place.
 */
#include "korvel/server/catalog/selection.hpp"

#include <algorithm>

#include "korvel/core/selection.hpp"
#include "korvel/core/semver.hpp"

namespace korvel::server::catalog {

std::vector<std::string> engine_offer_ids(std::span<const Offer> offers) {
  std::vector<std::string> ids;
  for (const auto& offer : offers) {
    if (offer.kind == OfferKind::engine) ids.push_back(offer.id);
  }
  return ids;
}

std::vector<std::string> offer_ids(std::span<const Offer> offers) {
  std::vector<std::string> ids;
  ids.reserve(offers.size());
  for (const auto& offer : offers)
    ids.push_back(offer.id);
  return ids;
}

// An offer that names no platform or architecture counts as linux and x86_64, so only an explicit
// other value rules it out. With empty compatible_ids nothing is installable.
bool is_installable_engine_offer(const Offer& offer, std::span<const std::string> compatible_ids) {
  return offer.kind == OfferKind::engine && offer.platform.value_or("linux") == "linux" &&
         offer.architecture.value_or("x86_64") == "x86_64" &&
         std::ranges::find(compatible_ids, offer.id) != compatible_ids.end();
}

std::vector<Offer> installable_engine_offers(std::span<const Offer> offers,
                                             std::span<const std::string> compatible_ids) {
  return core::keep_in_order(offers, [&](const Offer& offer) {
    return is_installable_engine_offer(offer, compatible_ids);
  });
}

bool precedes_by_offer_version(const Offer& a, const Offer& b) {
  return core::precedes_by_version(a.version, a.id, b.version, b.id);
}

}  // namespace korvel::server::catalog

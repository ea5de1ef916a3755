// Which catalog offers the catalog reader and the installation planner pick, and the order
// in which the planner considers them: engine offers and offer ids in catalog order, the
// engine offers installable on this machine for a model, and offers by version, newest
// first. Inputs are never changed. Pure functions; any thread.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "korvel/server/catalog/records.hpp"

namespace korvel::server::catalog {

// The `id` of every offer whose kind is "engine", in list order.
std::vector<std::string> engine_offer_ids(std::span<const Offer> offers);
// The `id` of every offer, in list order.
std::vector<std::string> offer_ids(std::span<const Offer> offers);

// An offer of kind "engine" for "linux" on "x86_64" (either absent passes; exact bytes)
// whose id is one of `compatible_ids`.
bool is_installable_engine_offer(const Offer& offer, std::span<const std::string> compatible_ids);
// Copies of the offers that pass `is_installable_engine_offer`, in catalog order.
std::vector<Offer> installable_engine_offers(std::span<const Offer> offers,
                                             std::span<const std::string> compatible_ids);

// The planner's order (for a stable sort): offers whose `version` is a semantic version
// first, the newest first; then the others; ties by `id` in byte order.
bool precedes_by_offer_version(const Offer& a, const Offer& b);

}  // namespace korvel::server::catalog

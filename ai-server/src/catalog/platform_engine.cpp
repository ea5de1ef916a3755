/*
 * Accepts engine offers for x86_64 Linux, counting an absent platform or architecture as a match.
 */
#include "korvel/server/catalog/platform_engine.hpp"

namespace korvel::server::catalog {

bool is_platform_engine(const Offer& offer) {
  return offer.kind == OfferKind::engine && (!offer.platform || *offer.platform == "linux") &&
         (!offer.architecture || *offer.architecture == "x86_64");
}

}  // namespace korvel::server::catalog

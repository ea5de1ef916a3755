// Offers picked by the catalog reader and the installation planner, and their version order.
#include "korvel/server/catalog/selection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace korvel::server::catalog {
namespace {

// Leaves platform and architecture at their defaults; a test that cares about the machine sets
// them afterwards.
Offer offer(std::string id, OfferKind kind, std::string version = "1.0.0") {
  Offer o;
  o.id = std::move(id);
  o.kind = kind;
  o.version = std::move(version);
  return o;
}

std::vector<std::string> ids_of(const std::vector<Offer>& offers) {
  return offer_ids(offers);
}

TEST(CatalogSelection, EngineAndOfferIdsInCatalogOrder) {
  const std::vector<Offer> offers = {offer("e2", OfferKind::engine), offer("m1", OfferKind::model),
                                     offer("r1", OfferKind::release),
                                     offer("e1", OfferKind::engine)};
  // e2 stays ahead of e1: the filter drops other kinds and does not sort.
  EXPECT_EQ(engine_offer_ids(offers), (std::vector<std::string>{"e2", "e1"}));
  EXPECT_EQ(offer_ids(offers), (std::vector<std::string>{"e2", "m1", "r1", "e1"}));
}

TEST(CatalogSelection, InstallableEngineOffers) {
  // model-x is listed on purpose, so its refusal below must come from its kind and not from a
  // missing id.
  const std::vector<std::string> compatible = {"engine-a", "engine-b", "engine-c", "model-x",
                                               "engine-e"};
  Offer plain = offer("engine-a", OfferKind::engine);
  Offer linux_x86 = offer("engine-b", OfferKind::engine);
  linux_x86.platform = "linux";
  linux_x86.architecture = "x86_64";
  Offer arm = offer("engine-c", OfferKind::engine);
  arm.architecture = "aarch64";
  Offer capital = offer("engine-e", OfferKind::engine);
  // Differs from the accepted "linux" in letter case alone, so platform names are compared
  // exactly.
  capital.platform = "Linux";
  const Offer model = offer("model-x", OfferKind::model);
  const Offer unlisted = offer("engine-z", OfferKind::engine);
  // Reuses the listed id engine-a, which leaves the kind text "Engine" as the one thing that can
  // refuse it.
  Offer unknown_kind = offer("engine-a", OfferKind::engine);
  unknown_kind.kind = Kind::from_text("Engine");

  const struct {
    const Offer* offer;
    bool installable;
  } cases[] = {{&plain, true},  {&linux_x86, true}, {&arm, false},         {&capital, false},
               {&model, false}, {&unlisted, false}, {&unknown_kind, false}};
  for (const auto& c : cases)
    EXPECT_EQ(is_installable_engine_offer(*c.offer, compatible), c.installable) << c.offer->id;

  const std::vector<Offer> catalog = {linux_x86, model, arm, plain, unlisted, capital};
  // Results follow the catalog, not the compatible list: engine-b comes first although engine-a is
  // listed first.
  EXPECT_EQ(ids_of(installable_engine_offers(catalog, compatible)),
            (std::vector<std::string>{"engine-b", "engine-a"}));
  // An empty compatible list means nothing fits, not that there is no restriction.
  EXPECT_TRUE(installable_engine_offers(catalog, {}).empty());
}

TEST(CatalogSelection, OfferOrderNewestFirst) {
  std::vector<Offer> offers = {
      offer("p", OfferKind::engine, "1.9.0"),         offer("q", OfferKind::engine, "latest"),
      offer("r", OfferKind::engine, "1.10.0-beta.1"), offer("b", OfferKind::engine, "2.0.0"),
      offer("s", OfferKind::engine, "1.10.0"),        offer("a", OfferKind::engine, "2.0.0"),
      offer("c", OfferKind::engine, "1.0"),
  };
  // Equal versions fall back to the id: b stands before a in the input, yet a comes out first,
  // which a stable sort alone would not do. Numbers compare as numbers, so 1.10.0 precedes 1.9.0,
  // and its beta lands between the two.
  std::ranges::stable_sort(offers, precedes_by_offer_version);
  EXPECT_EQ(ids_of(offers), (std::vector<std::string>{"a", "b", "s", "r", "p", "c", "q"}));
}

}  // namespace
}  // namespace korvel::server::catalog

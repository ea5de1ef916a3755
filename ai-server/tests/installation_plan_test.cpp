// The installation plan's choices from a catalog and the installed offers: the offer found
// (never a release), the engine candidates and their order, reuse of an installed engine,
// the reasons and which one wins, the offers to install, and the plan token's stability.
#include "korvel/server/installation/plan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server_fixtures.hpp"

namespace korvel::server::installation {
namespace {

using catalog::Offer;

Offer engine(std::string id, std::string version) {
  Offer o = fixtures::component(std::move(id), "engine");
  o.version = std::move(version);
  o.platform = "linux";
  o.architecture = "x86_64";
  o.download_bytes = 100;
  return o;
}

Offer model(std::vector<std::string> engines) {
  Offer o = fixtures::component("model", "model");
  o.compatible_engines = std::move(engines);
  o.download_bytes = 1000;
  return o;
}

catalog::Catalog catalog_of(std::vector<Offer> offers) {
  return {1, "AI-Server", std::move(offers)};
}

component_storage::OfferReference body(std::string offer, std::optional<std::string> engine = {}) {
  return {std::move(offer), std::move(engine), std::nullopt};
}

std::vector<std::string> ids(const std::vector<Offer>& offers) {
  std::vector<std::string> out;
  for (const Offer& o : offers)
    out.push_back(o.id);
  return out;
}

TEST(InstallationPlan, OrdersCandidatesAndPrefersAnInstalledOne) {
  const Offer odd = engine("e-odd", "not-a-version");
  const Offer e19 = engine("e-19", "1.9.0");
  const Offer e110 = engine("e-110", "1.10.0");
  const Offer e110b = engine("e-110b", "1.10.0");
  Offer windows = engine("e-win", "9.0.0");
  windows.platform = "windows";
  const auto catalog = catalog_of({odd, e19, windows, e110b, e110,
                                   model({"e-odd", "e-19", "e-110", "e-110b", "e-win", "e-gone"})});

  auto plan = choose_plan(catalog, {}, body("model"));
  ASSERT_TRUE(plan);
  EXPECT_EQ(ids(plan->candidates), (std::vector<std::string>{"e-110", "e-110b", "e-19", "e-odd"}));
  EXPECT_EQ(plan->engine->id, "e-110");
  EXPECT_FALSE(plan->engine_reused);
  EXPECT_EQ(ids(plan->offers), (std::vector<std::string>{"e-110", "model"}));
  EXPECT_EQ(plan->reason, std::nullopt);

  // An installed candidate wins over a newer one; the same id with another digest does not.
  std::vector<Offer> installed{e19};
  plan = choose_plan(catalog, installed, body("model"));
  EXPECT_EQ(plan->engine->id, "e-19");
  EXPECT_TRUE(plan->engine_reused);
  EXPECT_EQ(ids(plan->offers), (std::vector<std::string>{"model"}));
  installed[0].sha256 = std::string(64, 'f');
  plan = choose_plan(catalog, installed, body("model"));
  EXPECT_EQ(plan->engine->id, "e-110");
  EXPECT_FALSE(plan->engine_reused);

  // A named engine must be a candidate; for an engine offer the name is ignored.
  EXPECT_EQ(choose_plan(catalog, {}, body("model", "e-19"))->engine->id, "e-19");
  for (const char* name : {"e-win", "e-gone", "other"})
    EXPECT_EQ(choose_plan(catalog, {}, body("model", name)).error().code, "INCOMPATIBLE_ENGINE")
        << name;
  EXPECT_EQ(choose_plan(catalog, {}, body("e-19", "other"))->engine->id, "e-19");
}

TEST(InstallationPlan, Reasons) {
  Offer release = fixtures::component("rel", "release");
  Offer windows = engine("e-win", "1.0.0");
  windows.platform = "windows";
  Offer bare = engine("e-bare", "1.0.0");
  bare.platform.reset();
  bare.architecture.reset();
  const Offer lonely = model({"e-none"});
  const auto catalog = catalog_of({release, windows, bare, lonely});

  EXPECT_EQ(choose_plan(catalog, {}, body("rel")).error(), (base::Error{"UNKNOWN_OFFER", 400}));
  EXPECT_EQ(choose_plan(catalog, {}, body("")).error().code, "UNKNOWN_OFFER");
  // Installed, but without an engine: the missing engine is the reason.
  auto plan = choose_plan(catalog, std::vector<Offer>{lonely}, body("model"));
  EXPECT_EQ(plan->reason, "ENGINE_OFFER_MISSING");
  EXPECT_FALSE(plan->engine);
  // Another platform wins over "installed"; no platform at all passes.
  plan = choose_plan(catalog, std::vector<Offer>{windows}, body("e-win"));
  EXPECT_EQ(plan->reason, "PLATFORM_MISMATCH");
  plan = choose_plan(catalog, {}, body("e-bare"));
  EXPECT_EQ(plan->reason, std::nullopt);
  EXPECT_EQ(ids(plan->offers), (std::vector<std::string>{"e-bare"}));
  plan = choose_plan(catalog, std::vector<Offer>{bare}, body("e-bare"));
  EXPECT_EQ(plan->reason, "ALREADY_INSTALLED");
}

TEST(InstallationPlan, TokenFollowsWhatThePlanDependsOn) {
  const Offer e1 = engine("e-1", "1.0.0");
  const auto catalog = catalog_of({e1, model({"e-1"})});
  component_storage::Layout layout{0, "/data", {}, {}};
  const auto fresh = choose_plan(catalog, {}, body("model")).value();
  const std::string token = plan_token(fresh, layout).value();
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(plan_token(choose_plan(catalog, {}, body("model")).value(), layout).value(), token);
  layout.revision = 1;
  EXPECT_NE(plan_token(fresh, layout).value(), token);
  layout.revision = 0;
  const auto reused = choose_plan(catalog, std::vector<Offer>{e1}, body("model")).value();
  EXPECT_NE(plan_token(reused, layout).value(), token);
}

}  // namespace
}  // namespace korvel::server::installation

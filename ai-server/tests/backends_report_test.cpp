// The backends report: the per-backend decision as a table, and whole reports over an
// installed model with the stand-in engine's device listing on a hand-moved clock: the
// engine chosen, the discovery remembered for exactly 15 seconds (counted in the stand-in's
// own log of its runs), a new engine build making it stale, and the refusals.
#include <gtest/gtest.h>

#include <fstream>

#include "engine_fixture.hpp"
#include "korvel/server/engine/backends_report.hpp"

namespace korvel::server::engine {
namespace {

using base::json::JsonValue;
using fixtures::EngineFixture;
using fixtures::InstalledOptions;
using fixtures::parse;
using namespace std::chrono_literals;

// Each row satisfies the rules before the one it tests, which fixes their order: model and engine
// compatible, engine installed, backend built into the engine, discovery run, discovery
// successful, and only then the devices.
TEST(BackendEntry, FirstMatchingRuleDecides) {
  catalog::Offer engine;
  engine.id = "e";
  engine.kind = catalog::OfferKind::engine;
  engine.backend = "cuda";
  // An outcome holds either the listed device names or, as a plain string, the code of the
  // failure. The optional around it in the table adds the third case, that no discovery was run.
  const DiscoveryOutcome found = std::vector<std::string>{"CUDA0", "Vulkan1", "CUDA1"};
  const DiscoveryOutcome vulkan_only = std::vector<std::string>{"Vulkan0"};
  const DiscoveryOutcome failed = std::string("GPU_DISCOVERY_FAILED");
  struct Case {
    std::string backend;
    bool compatible;
    const catalog::Offer* engine;
    std::optional<DiscoveryOutcome> discovery;
    std::string expected;
  };
  // The cpu backend passes with a cuda engine and needs no device, yet it still needs a finished
  // discovery: without one it is "unknown". For cuda, the names CUDA0, Vulkan1, CUDA1 give CUDA0
  // and CUDA1 in the order listed.
  const std::vector<Case> cases{
      {"cpu", false, nullptr, found, R"(["unavailable","MODEL_ENGINE_INCOMPATIBLE",[]])"},
      {"cuda", true, nullptr, found, R"(["unavailable","ENGINE_NOT_INSTALLED",[]])"},
      {"vulkan", true, &engine, found, R"(["unavailable","ENGINE_BACKEND_UNSUPPORTED",[]])"},
      {"cpu", true, &engine, std::nullopt, R"(["unknown","GPU_DISCOVERY_NOT_RUN",[]])"},
      {"cuda", true, &engine, failed, R"(["unknown","GPU_DISCOVERY_FAILED",[]])"},
      {"cpu", true, &engine, found, R"(["available","NATIVE_RUNTIME_AVAILABLE",[]])"},
      {"cuda", true, &engine, found,
       R"(["available","NATIVE_DEVICE_DISCOVERED",["CUDA0","CUDA1"]])"},
      {"cuda", true, &engine, vulkan_only, R"(["unavailable","NO_RUNTIME_DEVICE",[]])"},
  };
  for (const auto& c : cases) {
    const JsonValue entry = backend_entry(c.backend, c.compatible, c.engine, c.discovery);
    const JsonValue expected = parse(c.expected);
    // Comparing written text instead of parsed values also fixes the order of the keys in an
    // entry.
    EXPECT_EQ(base::json::write_json_compact(entry),
              R"({"backend":")" + c.backend + R"(","availability":)" +
                  base::json::write_json_compact(expected[0]) + R"(,"reason":)" +
                  base::json::write_json_compact(expected[1]) + R"(,"devices":)" +
                  base::json::write_json_compact(expected[2]) + "}")
        << c.expected;
  }
  // A name equal to the prefix counts; the comparison is case-sensitive.
  engine.backend = "vulkan";
  // Of the two names only "Vulkan" is kept: "vulkan0" starts with the backend's own spelling but
  // not with the device prefix.
  const JsonValue exact = backend_entry(
      "vulkan", true, &engine, DiscoveryOutcome(std::vector<std::string>{"vulkan0", "Vulkan"}));
  EXPECT_EQ(exact["devices"], parse(R"(["Vulkan"])"));
}

class BackendsReport : public ::testing::Test {
 protected:
  // Static, because it is called while the fixture's members are still being built. It names a
  // cuda engine on purpose beside a Vulkan device, so the report must refuse vulkan for the
  // engine's sake although a device is listed.
  static InstalledOptions options() {
    InstalledOptions out;
    out.engine_backend = "cuda";
    out.knobs = parse(R"({"devices":[{"name":"CUDA0"},{"name":"Vulkan1"}]})");
    return out;
  }

  base::Result<JsonValue> report(std::optional<std::string> engine = std::nullopt,
                                 std::string model = "standin-model") {
    return f.run(backends_report(f.state->engines, f.state->records, model, std::move(engine)));
  }
  std::size_t listings() const {
    std::size_t count = 0;
    for (const auto& entry : f.logged("argv"))
      count += entry["argv"] == parse(R"(["--list-devices"])");
    return count;
  }

  // Must be declared before the engine fixture, which is built with it: members are initialised in
  // the order of declaration.
  base::ManualClock clock{
      std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000))};
  EngineFixture f{options(), clock};
};

// Time moves only through the manual clock, so the limit can be tested to the millisecond: a
// listing is still used at exactly 15 seconds and is replaced at 15.001.
TEST_F(BackendsReport, RemembersTheDiscoveryForFifteenSeconds) {
  const JsonValue first = report().value();
  EXPECT_EQ(
      base::json::write_json_compact(first),
      R"({"model":"standin-model","engine":"standin-engine","engine_sha256":")" +
          f.installed.engine.sha256 +
          R"(","pair_compatible":true,"configured_backend":null,"backends":[)"
          R"({"backend":"cpu","availability":"available","reason":"NATIVE_RUNTIME_AVAILABLE","devices":[]},)"
          R"({"backend":"cuda","availability":"available","reason":"NATIVE_DEVICE_DISCOVERED","devices":["CUDA0"]},)"
          R"({"backend":"vulkan","availability":"unavailable","reason":"ENGINE_BACKEND_UNSUPPORTED","devices":[]}],)"
          R"("checked_at":1800000000,"discovery_loads_model":false,"discovery_proves_inference":false,"resident":null})");
  EXPECT_EQ(listings(), 1u);

  clock.advance(15s);
  const JsonValue second = report().value();
  EXPECT_EQ(listings(), 1u);
  // The time reported is that of the discovery, not of the request, so it stays at the start
  // although 15 seconds have passed.
  EXPECT_EQ(second["checked_at"], 1800000000u);

  clock.advance(1ms);
  const JsonValue third = report().value();
  EXPECT_EQ(listings(), 2u);
  // The new discovery took place at 1800000015.001, and the report gives whole seconds.
  EXPECT_EQ(third["checked_at"], 1800000015u);

  // A failed listing is remembered like a found one.
  f.installed.set_knobs(parse(R"({"list_devices":{"exit_code":1}})"));
  // Passes the limit of the third listing, otherwise the changed knobs would not be seen. The two
  // reports that follow share one failed run, so the count goes from 2 to 3 and not to 4.
  clock.advance(16s);
  EXPECT_EQ(report().value()["backends"][0]["reason"], "GPU_DISCOVERY_FAILED");
  EXPECT_EQ(report().value()["backends"][1]["availability"], "unknown");
  EXPECT_EQ(listings(), 3u);
}

TEST_F(BackendsReport, ANewEngineBuildIsDiscoveredAgain) {
  ASSERT_TRUE(report());
  {
    // The block ends the lock before the next report reads the same records. The clock stands
    // still in this test, so only the changed hash can make the remembered discovery stale.
    auto records = f.state->records.lock();
    for (auto& offer : records->installed)
      if (offer.id == "standin-engine") offer.sha256 = std::string(64, 'a');
  }
  // Another build of the same engine id within the 15 seconds.
  const JsonValue changed = report().value();
  EXPECT_EQ(changed["engine_sha256"], std::string(64, 'a'));
  EXPECT_EQ(listings(), 2u);

  // A program that no longer matches its offer is not run.
  {
    // Appending changes the program on disk, and the new hash in the offer keeps the remembered
    // listing from answering. Without that second change the report would not get as far as
    // checking the program.
    std::ofstream(f.installed.program, std::ios::app) << "tampered";
    auto records = f.state->records.lock();
    for (auto& offer : records->installed)
      if (offer.id == "standin-engine") offer.sha256 = std::string(64, 'b');
  }
  EXPECT_EQ(report().value()["backends"][0]["reason"], "ENGINE_VERIFICATION_FAILED");
  EXPECT_EQ(listings(), 2u);
}

TEST_F(BackendsReport, EngineChoiceAndRefusals) {
  // An installed engine the model does not list: nothing is discovered.
  {
    auto records = f.state->records.lock();
    catalog::Offer other = records->installed.back();
    for (const auto& offer : records->installed)
      if (offer.id == "standin-engine") other = offer;
    other.id = "other-engine";
    records->installed.push_back(other);
  }
  const JsonValue foreign = report("other-engine").value();
  EXPECT_EQ(foreign["pair_compatible"], false);
  // The third backend is vulkan, which this cuda engine does not support either. Incompatibility
  // with the model is decided first, so its reason is the one given.
  EXPECT_EQ(foreign["backends"][2]["reason"], "MODEL_ENGINE_INCOMPATIBLE");
  EXPECT_EQ(listings(), 0u);

  // A well-formed id that is not installed is no error: the report still comes, with a null hash
  // and an incompatible pair.
  const JsonValue missing = report("not-installed").value();
  EXPECT_EQ(missing["engine_sha256"], nullptr);
  EXPECT_EQ(missing["pair_compatible"], false);

  // Ids that could act as path parts, an empty id and one of 129 characters are refused before any
  // lookup result matters, with a code of their own.
  for (const std::string& bad :
       std::vector<std::string>{"..", ".", std::string(129, 'a'), "a/b", ""})
    EXPECT_EQ(report(bad).error().code, "INVALID_ENGINE") << bad;
  EXPECT_EQ(report(std::nullopt, "nobody").error().code, "UNKNOWN_MODEL");
  EXPECT_EQ(report(std::nullopt, "nobody").error().status, 404);
  // The flag is set under a lock that lasts for this statement only. It stays set, so this check
  // has to come last.
  f.state->records.lock()->storage_busy = true;
  EXPECT_EQ(report().error().code, "COMPONENT_STORAGE_BUSY");
}

}  // namespace
}  // namespace korvel::server::engine

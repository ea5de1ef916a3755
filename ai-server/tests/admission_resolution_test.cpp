// Admission's resolution of the model, engine and profile a submission names, and which
// installed components are in use.
#include "korvel/server/jobs/admission.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <functional>
#include <string>
#include <vector>

#include "admission_test_fixture.hpp"
#include "korvel/base/crypto/digest.hpp"
#include "korvel/server/jobs/jobs_file.hpp"
#include "korvel/server/jobs/memory.hpp"
#include "korvel/server/jobs/views.hpp"
#include "korvel/server/targets/identity.hpp"
#include "korvel/server/targets/profile_rules.hpp"
#include "korvel/testing/files.hpp"
#include "korvel/testing/helper_program.hpp"
#include "korvel/testing/run_program.hpp"

namespace korvel::server::jobs {
namespace {

using namespace admission_tests;

class AdmissionResolution : public AdmissionTest {};

TEST_F(AdmissionResolution, ProfileAndEngineResolution) {
  auto records = (*state_)->records.lock();
  // No stored profile: the first compatible engine in installed order, whatever order the
  // model lists them in, with the default profile.
  auto target =
      targets::resolve_model_engine(core_state::inventory(*records), admission_model).value();
  EXPECT_EQ(target.engine.id, "llama-cpu");
  EXPECT_EQ(target.profile, targets::default_profile(target.model, "llama-cpu"));

  struct Case {
    std::string name;
    std::function<void(core_state::CoreState&)> change;
    std::optional<std::string> engine;  // none: refused
    base::Error error;
  };
  targets::Profile stored = targets::default_profile(target.model, "vulkan-engine");
  stored.revision = 4;
  stored.backend = "vulkan";
  const std::vector<Case> cases = {
      {"stored profile",
       [&](auto& r) { r.profiles[admission_model] = stored; },
       "vulkan-engine",
       {}},
      {"default context capped at 8192",
       [](auto& r) { r.installed[2].context = 32768; },
       "llama-cpu",
       {}},
      {"first engine built for another machine",
       [](auto& r) { r.installed[0].architecture = "aarch64"; },
       "vulkan-engine",
       {}},
      {"first engine for another platform, second too",
       [](auto& r) {
         r.installed[0].platform = "windows";
         r.installed[1].platform = "macos";
       },
       std::nullopt,
       {"ENGINE_NOT_INSTALLED", 503}},
      {"stored profile's engine built for another machine",
       [&](auto& r) {
         r.profiles[admission_model] = stored;
         r.installed[1].architecture = "aarch64";
       },
       std::nullopt,
       {"ENGINE_NOT_INSTALLED", 503}},
      {"stored profile's engine not installed",
       [&](auto& r) {
         r.profiles[admission_model] = stored;
         r.profiles[admission_model].engine = "gone";
       },
       std::nullopt,
       {"ENGINE_NOT_INSTALLED", 503}},
      {"stored profile's engine not compatible",
       [&](auto& r) {
         r.profiles[admission_model] = stored;
         r.installed[2].compatible_engines = {"llama-cpu"};
       },
       std::nullopt,
       {"MODEL_ENGINE_INCOMPATIBLE", 400}},
      {"stored profile's context above the model",
       [&](auto& r) {
         r.profiles[admission_model] = stored;
         r.profiles[admission_model].context = 4097;
       },
       std::nullopt,
       {"MODEL_ENGINE_INCOMPATIBLE", 400}},
      {"backend the engine lacks",
       [&](auto& r) {
         r.profiles[admission_model] = stored;
         r.profiles[admission_model].engine = "llama-cpu";
       },
       std::nullopt,
       {"MODEL_ENGINE_INCOMPATIBLE", 400}},
      {"stored profile out of its limits",
       [&](auto& r) {
         r.profiles[admission_model] = stored;
         r.profiles[admission_model].batch = 16;
       },
       std::nullopt,
       {"INVALID_PROFILE", 400}},
      {"default profile of a model with a context of 256",
       [](auto& r) { r.installed[2].context = 256; },
       std::nullopt,
       {"INVALID_PROFILE", 400}},
      {"an engine id is not a model",
       [](auto& r) { r.installed[2].kind = catalog::OfferKind::engine; },
       std::nullopt,
       {"MODEL_NOT_INSTALLED", 400}},
  };
  const core_state::CoreState before = *records;
  ASSERT_EQ(records->installed[2].id, admission_model);
  for (const Case& c : cases) {
    c.change(*records);
    const auto resolved =
        targets::resolve_model_engine(core_state::inventory(*records), admission_model);
    if (c.engine) {
      ASSERT_TRUE(resolved) << c.name << ": " << resolved.error().code;
      EXPECT_EQ(resolved->engine.id, *c.engine) << c.name;
      if (c.name == "default context capped at 8192") {
        EXPECT_EQ(resolved->profile.context, 8192u);
      }
    } else {
      ASSERT_FALSE(resolved) << c.name;
      EXPECT_EQ(resolved.error(), c.error) << c.name;
    }
    *records = before;
  }
}

TEST_F(AdmissionResolution, ComponentInUse) {
  auto records = (*state_)->records.lock();
  EXPECT_TRUE(targets::component_in_use(core_state::inventory(*records), "llama-cpu"));
  EXPECT_FALSE(targets::component_in_use(core_state::inventory(*records), "vulkan-engine"));
  EXPECT_FALSE(targets::component_in_use(core_state::inventory(*records), admission_model));
  // A profile of a model that is no longer installed still holds its engine.
  records->profiles["removed-model"] =
      targets::default_profile(records->installed[2], "vulkan-engine");
  EXPECT_TRUE(targets::component_in_use(core_state::inventory(*records), "vulkan-engine"));
  records->profiles.clear();
  records->installed.pop_back();
  EXPECT_FALSE(targets::component_in_use(core_state::inventory(*records), "llama-cpu"));
}

}  // namespace
}  // namespace korvel::server::jobs

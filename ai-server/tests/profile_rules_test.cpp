// The profile rule at the edges of each limit, and the default profile of a model.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "korvel/server/targets/profile_rules.hpp"
#include "server_fixtures.hpp"

namespace korvel::server::engine {
namespace {

// A profile that passes validation. Each case below starts from it and changes only what it tests,
// so a refusal can be traced to that change.
targets::Profile valid() {
  targets::Profile profile;
  profile.revision = 3;
  profile.engine = "engine";
  profile.backend = "cuda";
  profile.gpu_layers = 20;
  profile.context = 4096;
  profile.threads = 8;
  profile.batch = 512;
  profile.gpu_settings = targets::GpuSettings{{"custom", 20}, {"maximum", 0}};
  return profile;
}

TEST(ValidateProfile, LimitsAtTheirEdges) {
  struct Case {
    std::string name;
    std::function<void(targets::Profile&)> change;
    bool passes;
  };
  // Limits are tested on both sides: context passes from 512 to 262144, batch from 32 to 8192,
  // threads up to 512 and gpu_layers up to 1000. Backend and mode names are case-sensitive. A
  // device may be empty or up to 128 bytes long, but may not start with a dash or contain a line
  // feed or carriage return.
  const std::vector<Case> cases = {
      {"as built", [](targets::Profile&) {}, true},
      {"context 511", [](targets::Profile& p) { p.context = 511; }, false},
      {"context 512", [](targets::Profile& p) { p.context = 512; }, true},
      {"context 262144", [](targets::Profile& p) { p.context = 262144; }, true},
      {"context 262145", [](targets::Profile& p) { p.context = 262145; }, false},
      {"threads 0", [](targets::Profile& p) { p.threads = 0; }, true},
      {"threads 512", [](targets::Profile& p) { p.threads = 512; }, true},
      {"threads 513", [](targets::Profile& p) { p.threads = 513; }, false},
      {"gpu_layers 1000", [](targets::Profile& p) { p.gpu_layers = 1000; }, true},
      {"gpu_layers 1001", [](targets::Profile& p) { p.gpu_layers = 1001; }, false},
      {"batch 31", [](targets::Profile& p) { p.batch = 31; }, false},
      {"batch 32", [](targets::Profile& p) { p.batch = 32; }, true},
      {"batch 8192", [](targets::Profile& p) { p.batch = 8192; }, true},
      {"batch 8193", [](targets::Profile& p) { p.batch = 8193; }, false},
      {"vulkan 999 layers",
       [](targets::Profile& p) {
         // The layer count inside gpu_settings has a lower top than the profile's own gpu_layers:
         // 999 passes here and 1000 does not, while gpu_layers accepts 1000.
         p.gpu_settings->vulkan = {"custom", 999};
       },
       true},
      {"vulkan 1000 layers",
       [](targets::Profile& p) {
         p.gpu_settings->vulkan = {"custom", 1000};
       },
       false},
      {"cuda 1000 layers in maximum mode",
       [](targets::Profile& p) {
         // The count is checked in "maximum" mode too, so a mode change does not excuse a number
         // out of range.
         p.gpu_settings->cuda = {"maximum", 1000};
       },
       false},
      {"mode Maximum", [](targets::Profile& p) { p.gpu_settings->cuda.mode = "Maximum"; }, false},
      {"mode empty", [](targets::Profile& p) { p.gpu_settings->vulkan.mode = ""; }, false},
      {"no gpu settings", [](targets::Profile& p) { p.gpu_settings.reset(); }, true},
      {"backend auto", [](targets::Profile& p) { p.backend = "auto"; }, true},
      {"backend cpu", [](targets::Profile& p) { p.backend = "cpu"; }, true},
      {"backend vulkan", [](targets::Profile& p) { p.backend = "vulkan"; }, true},
      {"backend CUDA", [](targets::Profile& p) { p.backend = "CUDA"; }, false},
      {"backend empty", [](targets::Profile& p) { p.backend = ""; }, false},
      {"device empty", [](targets::Profile& p) { p.device = ""; }, true},
      {"device 128 bytes", [](targets::Profile& p) { p.device = std::string(128, 'd'); }, true},
      {"device 129 bytes", [](targets::Profile& p) { p.device = std::string(129, 'd'); }, false},
      {"device -1", [](targets::Profile& p) { p.device = "-1"; }, false},
      {"device with a dash inside", [](targets::Profile& p) { p.device = "CUDA-0"; }, true},
      {"device with a line feed", [](targets::Profile& p) { p.device = "CUDA0\n--x"; }, false},
      {"device with a carriage return", [](targets::Profile& p) { p.device = "CUDA0\r"; }, false},
      {"revision and engine not examined",
       [](targets::Profile& p) {
         // Validation passes a zero revision and an empty engine, so code that depends on either
         // has to check it separately.
         p.revision = 0;
         p.engine = "";
       },
       true},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so that one case's change does not carry over into the next.
    targets::Profile profile = valid();
    c.change(profile);
    const auto checked = targets::validate_profile(profile);
    EXPECT_EQ(checked.has_value(), c.passes) << c.name;
    // The error exists only on a refusal. These refusals share one code, so the case name in the
    // message is what tells them apart.
    if (!checked) {
      EXPECT_EQ(checked.error().code, "INVALID_PROFILE") << c.name;
    }
  }
}

// The default context is the smaller of the model's context and 8192: 32768 gives 8192 and 4096
// stays 4096. It is not raised to the validator's minimum, so a model with 256 gets a default
// profile that validation refuses.
TEST(DefaultProfile, TakesTheModelContextUpTo8192) {
  catalog::Offer model = fixtures::component("m", "model");
  struct Case {
    std::uint32_t offer_context;
    std::uint32_t context;
    bool valid;
  };
  for (const Case c : {Case{32768, 8192, true}, Case{8192, 8192, true}, Case{4096, 4096, true},
                       Case{256, 256, false}}) {
    // The one offer is reused with only its context overwritten, so the context is the sole
    // difference between the cases.
    model.context = c.offer_context;
    const targets::Profile profile = targets::default_profile(model, "llama");
    EXPECT_EQ(profile.context, c.context);
    EXPECT_EQ(targets::validate_profile(profile).has_value(), c.valid) << c.offer_context;
  }
  model.context = 4096;
  // Fields not set here keep the values of a new Profile, and the equality below requires
  // default_profile to leave them so too.
  targets::Profile expected;
  expected.revision = 1;
  expected.engine = "llama";
  expected.backend = "auto";
  expected.context = 4096;
  expected.batch = 512;
  EXPECT_EQ(targets::default_profile(model, "llama"), expected);
  // The text fixes key order as well as values. The unset device is written as null, whereas gpu
  // settings have no key at all.
  EXPECT_EQ(base::json::write_json_compact(targets::profile_to_value(expected)),
            R"({"revision":1,"engine":"llama","backend":"auto","device":null,"gpu_layers":0,)"
            R"("context":4096,"threads":0,"batch":512})");
}

}  // namespace
}  // namespace korvel::server::engine

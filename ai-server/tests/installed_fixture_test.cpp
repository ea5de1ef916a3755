// The installed-model fixture writes what the server's start-up loader reads: the loader
// gives back the offers as written, every artifact carries its true digest and mode, and the
// server program started on the data directory adopts the one installed model as its
// default.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "installed_fixture.hpp"
#include "korvel/base/crypto/digest.hpp"
#include "korvel/core/settings.hpp"
#include "korvel/server/component_storage/installed_manifests.hpp"
#include "korvel/server/component_storage/storage_record.hpp"
#include "korvel/server/targets/profiles_file.hpp"
#include "korvel/testing/files.hpp"
#include "server_program.hpp"

namespace korvel::server {
namespace {

namespace fs = std::filesystem;

using fixtures::EngineProgram;
using fixtures::InstalledOptions;
using korvel::testing::mode_of;
using korvel::testing::read_file;
using korvel::testing::TempFolder;

// Digest, size and mode are read again from disk, so an entry passes only if it describes the file
// that is really there. The checks are EXPECTs, so one bad artifact does not hide the next.
void expect_artifacts_true(const fs::path& folder, const catalog::Offer& offer) {
  for (const auto& artifact : offer.artifacts) {
    SCOPED_TRACE(artifact.path);
    const fs::path file = folder / artifact.path;
    EXPECT_EQ(artifact.sha256, base::crypto::sha256_hex(read_file(file)));
    EXPECT_EQ(artifact.bytes, fs::file_size(file));
    EXPECT_EQ(artifact.mode, mode_of(file));
  }
}

TEST(InstalledFixture, TheServerLoadsWhatItInstalls) {
  std::vector<EngineProgram> programs{EngineProgram::standin};
  if (fixtures::real_engine_folder()) programs.push_back(EngineProgram::real);
  for (const EngineProgram program : programs) {
    SCOPED_TRACE(program == EngineProgram::real ? "real engine" : "stand-in engine");
    // A fresh folder for each round, so the settings.json of one round cannot supply the default
    // model of the next.
    TempFolder temp;
    const fs::path data = temp / "data";
    InstalledOptions options;
    options.program = program;
    options.capabilities = {"text", "vision"};
    options.context = 8192;
    options.projector = true;
    options.chat_template = "{{ messages }}";
    options.profile =
        targets::Profile{std::nullopt, 3, options.engine_id, "cpu", std::nullopt, 0, 4096, 1, 512};
    options.knobs["load_ms"] = 5;
    const auto installed = fixtures::install_model(data, options);

    expect_artifacts_true(installed.engine_dir, installed.engine);
    expect_artifacts_true(installed.model_dir, installed.model);
    EXPECT_EQ(mode_of(installed.program), 0755u);
    if (program == EngineProgram::standin) {
      EXPECT_NE(read_file(installed.knob_file).find("\"load_ms\": 5"), std::string::npos);
    }

    auto storage = component_storage::prepare_storage_layout(data);
    ASSERT_TRUE(storage);
    auto offers = component_storage::load_installed_manifests(**storage);
    ASSERT_TRUE(offers);
    // The vector comparison is ordered: the loader must give the engine before the model, each
    // equal in every compared field to the offer install_model returned.
    EXPECT_EQ(*offers, (std::vector<catalog::Offer>{installed.engine, installed.model}));
    auto profiles = targets::load_profiles(data);
    ASSERT_TRUE(profiles);
    EXPECT_EQ(profiles->at(options.model_id), *options.profile);

    // install_model writes no settings.json, so the default model read below cannot come from the
    // fixture. The start must come before that read.
    EXPECT_EQ(fixtures::describe(fixtures::start_on(data)), fixtures::started);
    auto settings = core::parse_settings_json(read_file(data / "settings.json"));
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->default_model, options.model_id);
  }
}

}  // namespace
}  // namespace korvel::server

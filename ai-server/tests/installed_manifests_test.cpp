// The start-up walk over installed components: which folders count, in which order, and
// which manifests stop the start.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvel/server/catalog/records.hpp"
#include "korvel/server/component_storage/installed_manifests.hpp"
#include "korvel/server/component_storage/storage_record.hpp"
#include "korvel/testing/files.hpp"
#include "server_fixtures.hpp"

namespace korvel::server::component_storage {
namespace {

namespace fs = std::filesystem;

using korvel::testing::TempFolder;
using korvel::testing::write_file;

// Joins code and status, as in "INVALID_PATH 400", so one string comparison checks both.
std::string error_text(const base::Error& error) {
  return error.code + " " + std::to_string(error.status);
}

using korvel::server::fixtures::component;

// A failed ASSERT_TRUE leaves only this helper, not the calling test, which then goes on without
// the manifest. Callers pass component folders that do not exist yet and rely on write_file to
// make them.
void write_offer(const fs::path& folder, const catalog::Offer& offer) {
  auto text = catalog::offer_to_pretty_json(offer);
  ASSERT_TRUE(text);
  write_file(folder / "offer.json", *text);
}

// A data directory prepared as at start-up, with a root under it.
class InstalledManifests : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so tests can use record_ and root_
  // unchecked.
  void SetUp() override {
    auto made = prepare_storage_layout(data_);
    ASSERT_TRUE(made) << error_text(made.error());
    record_ = std::move(*made);
    root_ = record_->layout()->root;
  }

  // Replaces the record with one whose layout has these locations.
  void use_locations(std::map<std::string, std::string> locations) {
    // Starts from a copy so that the root and the other layout fields stay as they were, and root_
    // remains right after the record is replaced.
    component_storage::Layout layout = *record_->layout();
    layout.locations = std::move(locations);
    record_ = std::make_shared<StorageRecord>(data_, layout);
  }

  // Gives the error text, or "kind:id " for each offer in load order, trailing space included. An
  // empty string therefore means a successful load of nothing, since an error text holds at least
  // the space and the status.
  std::string load_outcome() {
    auto offers = load_installed_manifests(*record_);
    if (!offers) return error_text(offers.error());
    std::string ids;
    for (const catalog::Offer& offer : *offers)
      ids += std::string(offer.kind.text()) + ":" + offer.id + " ";
    return ids;
  }

  TempFolder temp_;
  // Built from temp_, which must stay declared above it because members are initialised in
  // declaration order.
  fs::path data_ = temp_ / "data";
  std::shared_ptr<StorageRecord> record_;
  fs::path root_;
};

TEST_F(InstalledManifests, EmptyStorageHasNoComponents) {
  EXPECT_EQ(load_outcome(), "");
}

TEST_F(InstalledManifests, EnginesBeforeModelsAndStrayEntriesSkipped) {
  // Written in the reverse of the expected order, so the order of creation cannot make the test
  // pass.
  write_offer(root_ / "models/b-model", component("b-model", "model"));
  write_offer(root_ / "models/a-model", component("a-model", "model"));
  write_offer(root_ / "engines/z-engine", component("z-engine", "engine"));
  // The kind "release" is accepted under engines, and its id sorts before "z-engine".
  write_offer(root_ / "engines/release", component("release", "release"));
  fs::create_directories(root_ / "engines/no-manifest");  // no offer.json
  // The link leads to a folder with a valid manifest, so it is left out for being a link and not
  // for lacking an offer.json.
  fs::create_directory_symlink(root_ / "engines/z-engine", root_ / "engines/linked");
  write_file(root_ / "models/plain-file", "not a folder");
  fs::create_symlink(root_ / "gone", root_ / "models/dangling");  // vanished target

  EXPECT_EQ(load_outcome(), "release:release engine:z-engine model:a-model model:b-model ");
}

TEST_F(InstalledManifests, ManifestsThatStopTheStart) {
  catalog::Offer engine_in_models = component("x", "engine");
  catalog::Offer other_id = component("other", "model");
  catalog::Offer refused = component("x", "model");
  // The offer is well-formed JSON with the right kind and id, so it gets past those checks and
  // fails on its content, with a code of its own instead of INSTALLED_MANIFEST_CORRUPT.
  refused.executable = "weights/model.gguf";

  struct Case {
    const char* name;
    std::string folder;  // under the root
    // Raw text and not an offer, so that a case can hold broken or empty JSON.
    std::string manifest;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"space in the name", "engines/has space",
       *catalog::offer_to_pretty_json(component("e", "engine")), "INVALID_COMPONENT_LOCATION 400"},
      {"engine kind under models", "models/x", *catalog::offer_to_pretty_json(engine_in_models),
       "INSTALLED_MANIFEST_CORRUPT 503"},
      {"id differs from the folder", "models/x", *catalog::offer_to_pretty_json(other_id),
       "INSTALLED_MANIFEST_CORRUPT 503"},
      {"not JSON", "engines/x", "{", "INSTALLED_MANIFEST_CORRUPT 503"},
      {"empty", "engines/x", "", "INSTALLED_MANIFEST_CORRUPT 503"},
      {"refused offer", "models/x", *catalog::offer_to_pretty_json(refused),
       "MODEL_CONTAINS_ENGINE 400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(root_ / c.folder / "offer.json", c.manifest);
    EXPECT_EQ(load_outcome(), c.expected);
    // Cases share folders such as "models/x", and any manifest left behind would stop the load of
    // the next case too.
    fs::remove_all(root_ / c.folder);
  }
}

TEST_F(InstalledManifests, ManifestThatIsALinkIsRefused) {
  const fs::path folder = root_ / "engines/e";
  write_offer(folder, component("e", "engine"));
  // The valid manifest stays reachable through the link, so only the link itself can cause the
  // refusal. Unlike a linked component folder, which is skipped, this stops the load.
  fs::rename(folder / "offer.json", folder / "real.json");
  fs::create_symlink(folder / "real.json", folder / "offer.json");
  EXPECT_EQ(load_outcome(), "INVALID_PATH 400");
}

TEST_F(InstalledManifests, ComponentWithALocationIsLoadedOnceFromThere) {
  const fs::path elsewhere = temp_ / "elsewhere";
  catalog::Offer there = component("m", "model");
  there.name = "from the location";
  catalog::Offer here = component("m", "model");
  here.name = "from the root";
  write_offer(elsewhere / "models/m", there);
  write_offer(root_ / "models/m", here);
  // The value is a base folder to which the key is added: "models/m" is read from
  // elsewhere/models/m. Both manifests have the same id and kind, so the name shows which one was
  // loaded.
  use_locations({{"models/m", elsewhere.string()}});

  auto offers = load_installed_manifests(*record_);
  ASSERT_TRUE(offers) << error_text(offers.error());
  ASSERT_EQ(offers->size(), 1u);
  EXPECT_EQ((*offers)[0].name, "from the location");
}

TEST_F(InstalledManifests, MultiBackendEnginePackageGetsAutoBackend) {
  catalog::Offer engine = component("gpu", "engine");
  engine.distribution = "wevra-engine";
  engine.backend = "cpu";
  // Only the manifest names this library; no such file is written, and the load still succeeds.
  // The last number is the mode in decimal: 420 is octal 0644 (6*64 + 4*8 + 4).
  engine.artifacts.push_back({"runtime/libggml-cuda.so", 10, std::string(64, 'd'), 420});
  write_offer(root_ / "engines/gpu", engine);
  catalog::Offer plain = component("plain", "engine");
  plain.backend = "cpu";
  write_offer(root_ / "engines/plain", plain);

  auto offers = load_installed_manifests(*record_);
  ASSERT_TRUE(offers) << error_text(offers.error());
  ASSERT_EQ(offers->size(), 2u);
  // Both manifests store "cpu", so "auto" comes from the load. The indexes rely on "gpu" sorting
  // before "plain".
  EXPECT_EQ((*offers)[0].backend, "auto");
  EXPECT_EQ((*offers)[1].backend, "cpu");
}

TEST_F(InstalledManifests, MissingEnginesFolderIsAStorageError) {
  // SetUp left an engines folder, and an empty one loads as no components; a missing one is an
  // error, not an empty list.
  fs::remove_all(root_ / "engines");
  EXPECT_EQ(load_outcome(), "STORAGE_UNAVAILABLE 500");
}

}  // namespace
}  // namespace korvel::server::component_storage

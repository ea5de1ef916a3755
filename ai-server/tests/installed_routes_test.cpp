// The installed-components routes through the real router, over a temporary data directory
// with a layout root: the listing with stored and effective profiles, and the removal's
// refusals (unknown id, an engine a profile or a model uses, an active job naming the
// component) next to what a removal does (folder gone without a trace left in `downloads`,
// list and profiles updated, `profiles.json` written, the default model cleared with the
// settings revision raised by one). Leftover work folders are deleted at start-up.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <string>

#include "korvel/server/component_storage/work_folders.hpp"
#include "korvel/server/startup/routes.hpp"
#include "korvel/server/targets/profiles_file.hpp"
#include "korvel/testing/files.hpp"
#include "route_answer.hpp"
#include "server_fixtures.hpp"

namespace korvel::server::admin {
namespace {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
namespace fs = std::filesystem;
using base::json::JsonValue;
using fixtures::Answer;

class InstalledRoutes : public ::testing::Test {
 protected:
  void start(core_state::CoreState records, jobs::JobTable table = {}) {
    for (const catalog::Offer& offer : records.installed)
      fixtures::install_offer(dir.path(), offer);
    fs::create_directories(dir.path() / "downloads");
    auto parts = std::make_shared<state::SharedParts>(
        std::make_shared<component_storage::StorageRecord>(
            dir.path(), component_storage::Layout{0, dir.path().string(), {}, {}}),
        std::move(records), std::move(table), base::SystemClock::instance(),
        std::set<std::string>{"localhost", "127.0.0.1", "::1"}, false);
    state.emplace(std::move(parts));
    app = startup::build_router(*state);
  }

  Answer call(beast_http::verb method, const std::string& target, std::string body = {}) {
    auto request = fixtures::loopback_request(method, target, {}, std::move(body));
    asio::io_context io;
    auto future = asio::co_spawn(io, app(*request), asio::use_future);
    io.run();
    auto response = future.get();
    return {static_cast<unsigned>(response.status), response.body};
  }
  Answer remove(const std::string& id) {
    return call(beast_http::verb::delete_, "/api/v1/installed/" + id, "{}");
  }

  static core_state::CoreState records() {
    core_state::CoreState r;
    r.installed = {fixtures::component("alpha", "model"), fixtures::component("beta", "model"),
                   fixtures::component("engine", "engine"), fixtures::component("spare", "engine")};
    targets::Profile profile;
    profile.revision = 2;
    profile.engine = "engine";
    profile.backend = "auto";
    profile.context = 4096;
    profile.batch = 512;
    r.profiles["beta"] = profile;
    r.settings.default_model = "alpha";
    r.settings.revision = 7;
    return r;
  }

  testing::TempFolder dir;
  std::optional<state::AppState> state;
  base::http::Handler app;
};

TEST_F(InstalledRoutes, ListsComponentsWithStoredAndEffectiveProfiles) {
  core_state::CoreState r = records();
  // A model whose engine is missing is listed but has no effective profile.
  catalog::Offer orphan = fixtures::component("orphan", "model");
  orphan.compatible_engines = {"gone"};
  r.installed.insert(r.installed.begin(), orphan);
  start(r);
  const Answer answer = call(beast_http::verb::get, "/api/v1/installed");
  ASSERT_EQ(answer.status, 200u) << answer.body;
  const JsonValue body = answer.json();
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items())
    keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"data", "profiles", "effective_profiles", "default_model"}));
  EXPECT_EQ(body["data"].size(), 5u);
  EXPECT_EQ(body["data"][0]["id"], "orphan");
  EXPECT_EQ(body["profiles"].size(), 1u);
  std::vector<std::string> effective;
  for (const auto& [key, value] : body["effective_profiles"].items())
    effective.push_back(key);
  EXPECT_EQ(effective, (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(body["effective_profiles"]["beta"]["revision"], 2);
  EXPECT_EQ(body["default_model"], "alpha");

  start({});
  EXPECT_EQ(call(beast_http::verb::get, "/api/v1/installed").body,
            R"({"data":[],"profiles":{},"effective_profiles":{},"default_model":null})");
}

TEST_F(InstalledRoutes, RefusesWhatIsUnknownOrInUse) {
  jobs::JobTable table;
  table.push_back(fixtures::job("job-1", "owner", "interactive", 1, jobs::JobStatus::queued));
  table.back().metadata.model = "beta";
  table.back().metadata.engine = "engine";
  table.push_back(fixtures::job("job-2", "owner", "interactive", 2, jobs::JobStatus::completed));
  table.back().metadata.model = "alpha";
  start(records(), std::move(table));
  struct Case {
    const char* id;
    const char* outcome;
  } cases[] = {
      {"nothing", "400 NOT_INSTALLED"},
      {"engine", "409 COMPONENT_IN_USE"},  // a profile and the models use it
      {"beta", "409 COMPONENT_IN_USE"},    // a queued job names it
  };
  for (const Case& c : cases) {
    EXPECT_EQ(remove(c.id).outcome(), c.outcome) << c.id;
    EXPECT_TRUE(fs::exists(dir.path() / "models" / "beta")) << c.id;
  }
  EXPECT_EQ((*state)->records.read()->installed.size(), 4u);
}

TEST_F(InstalledRoutes, RemovesTheFolderAndUpdatesTheRecords) {
  start(records());
  EXPECT_TRUE(targets::write_profiles(dir.path(), (*state)->records.read()->profiles));
  // A model with a stored profile, not the default one: settings untouched.
  ASSERT_EQ(remove("beta").outcome(), "200");
  EXPECT_EQ(remove("beta").outcome(), "400 NOT_INSTALLED");
  EXPECT_FALSE(fs::exists(dir.path() / "models" / "beta"));
  {
    auto r = (*state)->records.read();
    EXPECT_EQ(r->installed.size(), 3u);
    EXPECT_FALSE(r->profiles.contains("beta"));
    EXPECT_EQ(r->settings.revision, 7u);
  }
  EXPECT_EQ(testing::read_file(dir.path() / "profiles.json").find("beta"), std::string::npos);

  // The default model: cleared, revision + 1, settings.json written.
  ASSERT_EQ(remove("alpha").outcome(), "200");
  {
    auto r = (*state)->records.read();
    EXPECT_EQ(r->settings.default_model, std::nullopt);
    EXPECT_EQ(r->settings.revision, 8u);
  }
  EXPECT_NE(testing::read_file(dir.path() / "settings.json").find("\"revision\": 8"),
            std::string::npos);

  // No model uses the engine any more.
  ASSERT_EQ(remove("engine").outcome(), "200");
  EXPECT_FALSE(fs::exists(dir.path() / "engines" / "engine"));
  // Nothing of the removed trees is left behind.
  EXPECT_TRUE(fs::is_empty(dir.path() / "downloads"));

  // A component whose folder is already gone counts as removed.
  fs::remove_all(dir.path() / "engines" / "spare");
  EXPECT_EQ(remove("spare").outcome(), "200");
  EXPECT_TRUE((*state)->records.read()->installed.empty());
}

TEST(WorkFolders, OnlyOurOwnLeftoversAreDeleted) {
  testing::TempFolder dir;
  const fs::path downloads = dir.path() / "downloads";
  for (const char* name : {"install-abc123", "model-zz9zz9", "removal-000000", "install-ABC123",
                           "install-abc1234", "keep-abc123", "model.part"})
    fs::create_directories(downloads / name / "inside");
  testing::write_file(downloads / "removal-111111", "a file, not a folder");
  fs::create_directory_symlink(dir.path(), downloads / "removal-222222");
  component_storage::StorageRecord record(
      dir.path(), component_storage::Layout{0, dir.path().string(), {}, {}});
  component_storage::delete_leftover_work_folders(record);
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(downloads))
    left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"install-ABC123", "install-abc1234", "keep-abc123",
                                         "model.part", "removal-111111", "removal-222222"}));
  EXPECT_TRUE(fs::exists(dir.path() / "downloads"));
  for (const std::string prefix : {"install-", "model-", "removal-"})
    EXPECT_TRUE(
        component_storage::is_work_folder_name(component_storage::work_folder_name(prefix)));
}

}  // namespace
}  // namespace korvel::server::admin

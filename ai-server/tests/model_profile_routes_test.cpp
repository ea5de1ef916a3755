// The model profile routes and the engine unload route through the real router and request
// guard, over a temporary data directory: the default profile of a model without a stored
// one, a save under the revision and what it writes, every refusal of a save leaving
// `profiles.json` and memory as they were, a failed write, and the unload's refusal while a
// job holds the engine and its wait for the engine slot. The real engine process going away
// is shown end to end (tests/e2e/model_admin.test.js).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "korvel/server/admin/model_profiles.hpp"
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
using base::http::Response;
using base::json::JsonValue;
using fixtures::Answer;
using namespace std::chrono_literals;

std::vector<std::string> keys_of(const JsonValue& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items())
    keys.push_back(key);
  return keys;
}

catalog::Offer engine_offer(std::string id) {
  return fixtures::component(std::move(id), "engine");
}

// One model that lists four engines: "engine" (CPU only), "cuda-engine", "windows-engine"
// (installed for another platform) and "absent-engine" (not installed); "other-engine" is
// installed but not listed. Its offer says 32768 tokens, its description 16384. A second
// model keeps a stored profile whose engine is gone.
core_state::CoreState model_records() {
  core_state::CoreState records;
  catalog::Offer model = fixtures::component("tiny-model", "model");
  model.compatible_engines = {"engine", "cuda-engine", "windows-engine", "absent-engine"};
  model.context = 32768;
  model.model_info.emplace();
  model.model_info->maximum_context = 16384;
  catalog::Offer cuda = engine_offer("cuda-engine");
  cuda.backend = "cuda";
  catalog::Offer windows = engine_offer("windows-engine");
  windows.platform = "windows";
  catalog::Offer orphan = fixtures::component("orphan-model", "model");
  orphan.compatible_engines = {"gone-engine", "engine"};
  records.installed = {model, engine_offer("other-engine"), windows, engine_offer("engine"), cuda,
                       orphan};
  targets::Profile gone;
  gone.revision = 3;
  gone.engine = "gone-engine";
  gone.backend = "auto";
  gone.context = 4096;
  gone.batch = 512;
  records.profiles["orphan-model"] = gone;
  return records;
}

// Keeps the handler and the request alive in the frame while the handler runs.
asio::awaitable<Response> serve(base::http::Handler handler,
                                std::shared_ptr<base::http::Request> request) {
  co_return co_await handler(*request);
}

class ModelRoutes : public ::testing::Test {
 protected:
  ModelRoutes() {
    state.emplace(fixtures::make_state(dir.path(), model_records()));
    app = startup::build_router(*state);
    // The file as a start-up would have found it, so that an unchanged file can be compared.
    EXPECT_TRUE(targets::write_profiles(dir.path(), stored()));
  }

  Answer call(beast_http::verb method, const std::string& target, std::string body = {}) {
    auto request = fixtures::loopback_request(method, target, {}, std::move(body));
    asio::io_context io;
    auto future = asio::co_spawn(io, app(*request), asio::use_future);
    io.run();
    Response response = future.get();
    return {static_cast<unsigned>(response.status), response.body};
  }
  Answer get_profile(const std::string& model) {
    return call(beast_http::verb::get, "/api/v1/models/" + model + "/profile");
  }
  Answer put_profile(const std::string& model, const JsonValue& body) {
    return call(beast_http::verb::put, "/api/v1/models/" + model + "/profile", body.dump());
  }

  targets::Profiles stored() { return (*state)->records.lock()->profiles; }
  std::string profiles_file() { return testing::read_file(dir / "profiles.json"); }

  // A body that every check accepts for "tiny-model" at `revision`.
  static JsonValue valid_body(std::uint64_t revision) {
    return {
        {"revision", revision}, {"engine", "cuda-engine"}, {"backend", "cuda"}, {"device", "CUDA0"},
        {"gpu_layers", 20},     {"context", 16384},        {"threads", 8},      {"batch", 1024}};
  }

  testing::TempFolder dir;
  std::optional<state::AppState> state;
  base::http::Handler app;
};

TEST_F(ModelRoutes, ModelWithoutStoredProfileAnswersItsDefault) {
  const Answer answer = get_profile("tiny-model");
  ASSERT_EQ(answer.status, 200u) << answer.body;
  const JsonValue body = answer.json();
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"profile", "model", "engine"}));
  // The first engine installed for this platform that the model lists, in stored order;
  // "windows-engine" comes earlier but is built for another platform.
  const JsonValue expected = {{"revision", 1},     {"engine", "engine"}, {"backend", "auto"},
                              {"device", nullptr}, {"gpu_layers", 0},    {"context", 8192},
                              {"threads", 0},      {"batch", 512}};
  EXPECT_EQ(body["profile"].dump(), expected.dump());
  const auto records = model_records();
  EXPECT_EQ(body["model"], catalog::offer_to_value(records.installed[0]));
  EXPECT_EQ(body["engine"], catalog::offer_to_value(records.installed[3]));
}

TEST_F(ModelRoutes, SaveRaisesTheRevisionWritesTheFileAndRefusesTheOldRevisionAfter) {
  const Answer saved = put_profile("tiny-model", valid_body(1));
  ASSERT_EQ(saved.status, 200u) << saved.body;
  const JsonValue body = saved.json();
  EXPECT_EQ(keys_of(body),
            (std::vector<std::string>{"profile", "applies_to", "pending_jobs_keep_profile"}));
  JsonValue expected = valid_body(2);
  EXPECT_EQ(body["profile"].dump(), expected.dump());
  EXPECT_EQ(body["applies_to"], "new_jobs");
  EXPECT_EQ(body["pending_jobs_keep_profile"], true);

  // Memory and file hold the same two profiles, the untouched one kept.
  const targets::Profiles in_memory = stored();
  ASSERT_EQ(in_memory.size(), 2u);
  EXPECT_EQ(targets::profile_to_value(in_memory.at("tiny-model")).dump(), expected.dump());
  EXPECT_EQ(targets::load_profiles(dir.path()).value(), in_memory);
  EXPECT_EQ(get_profile("tiny-model").json()["profile"].dump(), expected.dump());

  const std::string file_before = profiles_file();
  EXPECT_EQ(put_profile("tiny-model", valid_body(1)).outcome(), "409 REVISION_CONFLICT");
  EXPECT_EQ(profiles_file(), file_before);
  EXPECT_EQ(stored(), in_memory);

  // The stored revision is the one to send next; GPU settings are kept when given.
  JsonValue next = valid_body(2);
  next["gpu_settings"] = {{"cuda", {{"mode", "custom"}, {"layers", 999}}},
                          {"vulkan", {{"mode", "maximum"}, {"layers", 0}}}};
  const Answer again = put_profile("tiny-model", next);
  ASSERT_EQ(again.status, 200u) << again.body;
  EXPECT_EQ(again.json()["profile"]["revision"], 3);
  EXPECT_EQ(keys_of(again.json()["profile"])[0], "gpu_settings");
  EXPECT_EQ(targets::load_profiles(dir.path()).value(), stored());
}

TEST_F(ModelRoutes, RefusedSavesLeaveFileAndMemoryAsTheyWere) {
  struct Case {
    const char* name;
    std::string model;
    JsonValue body;
    const char* outcome;
  };
  auto with = [](const char* key, JsonValue value) {
    JsonValue body = valid_body(1);
    body[key] = std::move(value);
    return body;
  };
  JsonValue extra = valid_body(1);
  extra["notes"] = "kept?";
  JsonValue missing = valid_body(1);
  missing.erase("batch");
  JsonValue wide_gpu = valid_body(1);
  wide_gpu["gpu_settings"] = {{"cuda", {{"mode", "custom"}, {"layers", 1}}},
                              {"vulkan", {{"mode", "custom"}, {"layers", 1000}}}};
  const std::vector<Case> cases = {
      {"unknown key", "tiny-model", extra, "422 INVALID_REQUEST"},
      {"missing key", "tiny-model", missing, "422 INVALID_REQUEST"},
      {"batch below 32", "tiny-model", with("batch", 16), "400 INVALID_PROFILE"},
      {"gpu_layers above 1000", "tiny-model", with("gpu_layers", 1001), "400 INVALID_PROFILE"},
      {"device as an option", "tiny-model", with("device", "-1"), "400 INVALID_PROFILE"},
      {"device with a line feed", "tiny-model", with("device", "a\nb"), "400 INVALID_PROFILE"},
      {"backend in capitals", "tiny-model", with("backend", "CUDA"), "400 INVALID_PROFILE"},
      {"GPU setting of 1000 layers", "tiny-model", wide_gpu, "400 INVALID_PROFILE"},
      // The profile rule comes first: an invalid body for an unknown model is invalid.
      {"invalid body, unknown model", "nobody", with("batch", 16), "400 INVALID_PROFILE"},
      {"unknown model", "nobody", valid_body(1), "400 MODEL_NOT_INSTALLED"},
      {"an engine's id", "engine", valid_body(1), "400 MODEL_NOT_INSTALLED"},
      {"stale revision", "tiny-model", valid_body(0), "409 REVISION_CONFLICT"},
      {"future revision", "tiny-model", valid_body(2), "409 REVISION_CONFLICT"},
      {"engine not listed", "tiny-model", with("engine", "other-engine"),
       "400 MODEL_ENGINE_INCOMPATIBLE"},
      // The description's limit holds although the offer's own context is larger.
      {"context above the model's limit", "tiny-model", with("context", 16385),
       "400 MODEL_ENGINE_INCOMPATIBLE"},
      {"engine for another platform", "tiny-model", with("engine", "windows-engine"),
       "400 ENGINE_NOT_INSTALLED"},
      {"engine not installed", "tiny-model", with("engine", "absent-engine"),
       "400 ENGINE_NOT_INSTALLED"},
      {"vulkan on a CUDA engine", "tiny-model", with("backend", "vulkan"),
       "400 BACKEND_UNAVAILABLE"},
      {"cuda on a CPU engine", "tiny-model", with("engine", "engine"), "400 BACKEND_UNAVAILABLE"},
      // The current profile is resolved before the body's engine is looked at.
      {"stored profile's engine gone", "orphan-model", with("engine", "engine"),
       "503 ENGINE_NOT_INSTALLED"},
  };
  const std::string file_before = profiles_file();
  const targets::Profiles memory_before = stored();
  for (const Case& c : cases) {
    EXPECT_EQ(put_profile(c.model, c.body).outcome(), c.outcome) << c.name;
    EXPECT_EQ(profiles_file(), file_before) << c.name;
    EXPECT_EQ(stored(), memory_before) << c.name;
  }
  EXPECT_EQ(get_profile("nobody").outcome(), "400 MODEL_NOT_INSTALLED");
  EXPECT_EQ(get_profile("orphan-model").outcome(), "503 ENGINE_NOT_INSTALLED");
}

TEST_F(ModelRoutes, BackendsEveryEngineRunsAndTheLimitItselfAreAccepted) {
  const core_state::CoreState records = model_records();
  struct Case {
    const char* engine;
    const char* backend;
    std::uint32_t context;
  };
  for (const Case c : {Case{"engine", "auto", 512}, Case{"engine", "cpu", 16384},
                       Case{"cuda-engine", "cpu", 4096}, Case{"cuda-engine", "cuda", 16384}}) {
    JsonValue body = valid_body(1);
    body["engine"] = c.engine;
    body["backend"] = c.backend;
    body["context"] = c.context;
    auto profile = base::json::read_json_bytes<targets::Profile>(body.dump());
    ASSERT_TRUE(profile);
    const auto next = next_profile(records, "tiny-model", *profile);
    ASSERT_TRUE(next) << c.engine << " " << c.backend << ": " << next.error().code;
    EXPECT_EQ(next->revision, 2u);
    EXPECT_EQ(next->engine, c.engine);
    EXPECT_EQ(next->context, c.context);
  }
}

TEST_F(ModelRoutes, FailedWriteAnswersTheStorageErrorAndKeepsTheOldProfile) {
  const std::string before = get_profile("tiny-model").json()["profile"].dump();
  // A folder where the file belongs: the atomic rename over it fails.
  fs::remove(dir / "profiles.json");
  fs::create_directory(dir / "profiles.json");
  EXPECT_EQ(put_profile("tiny-model", valid_body(1)).outcome(), "500 STORAGE_UNAVAILABLE");
  EXPECT_EQ(stored(), model_records().profiles);
  EXPECT_EQ(get_profile("tiny-model").json()["profile"].dump(), before);
}

class UnloadRoute : public ::testing::Test {
 protected:
  UnloadRoute() {
    state.emplace(fixtures::make_state(dir.path()));
    app = startup::build_router(*state);
  }

  std::future<Response> start() {
    auto request = fixtures::loopback_request(beast_http::verb::post, "/api/v1/engine/unload");
    return asio::co_spawn(io, serve(app, request), asio::use_future);
  }
  Answer finish(std::future<Response>& future) {
    io.restart();
    io.run();
    Response response = future.get();
    return {static_cast<unsigned>(response.status), response.body};
  }
  Answer unload() {
    auto future = start();
    return finish(future);
  }

  void set_jobs(std::initializer_list<jobs::JobStatus> statuses) {
    auto held = (*state)->jobs.lock();
    held.jobs().clear();
    int n = 0;
    for (const jobs::JobStatus status : statuses)
      held.jobs().push_back(
          fixtures::job("job-" + std::to_string(++n), "ip:127.0.0.1", "interactive", 1, status));
  }

  testing::TempFolder dir;
  asio::io_context io;
  std::optional<state::AppState> state;
  base::http::Handler app;
};

TEST_F(UnloadRoute, RefusedWhileAJobHoldsTheEngineOtherwiseUnloaded) {
  using enum jobs::JobStatus;
  struct Case {
    std::initializer_list<jobs::JobStatus> jobs;
    const char* outcome;
  };
  for (const Case& c : {Case{{}, "200"}, Case{{queued, completed, failed, cancelled}, "200"},
                        Case{{queued, loading}, "409 ENGINE_BUSY"},
                        Case{{completed, running, queued}, "409 ENGINE_BUSY"}}) {
    set_jobs(c.jobs);
    const Answer answer = unload();
    EXPECT_EQ(answer.outcome(), c.outcome) << answer.body;
    if (answer.status == 200) {
      EXPECT_EQ(answer.body, R"({"unloaded":true})");
    }
  }
}

TEST_F(UnloadRoute, WaitsForTheEngineSlotLikeTheRunner) {
  *(*state)->engines.resident.lock() = JsonValue{{"model", "tiny-model"}};
  auto held = (*state)->engines.slot.try_lock();
  ASSERT_TRUE(held);
  auto future = start();
  io.poll();
  // Whoever holds the slot (a job starting its engine) finishes first.
  EXPECT_EQ(future.wait_for(0s), std::future_status::timeout);
  EXPECT_FALSE((*state)->engines.resident.lock()->is_null());
  held.reset();
  EXPECT_EQ(finish(future).outcome(), "200");
  EXPECT_TRUE((*state)->engines.resident.lock()->is_null());
}

}  // namespace
}  // namespace korvel::server::admin

// The hardware, history and generation routes through the real router and request guard,
// with a synthetic hardware sample: the extended sample with the engine record and the
// recommendation, a lost sample, the freshness of the generation sample on a hand-moved
// clock, the history answer, and the "read" scope.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <limits>

#include "korvel/base/crypto/digest.hpp"
#include "korvel/server/admin/hardware.hpp"
#include "korvel/server/startup/routes.hpp"
#include "korvel/testing/files.hpp"
#include "server_fixtures.hpp"

namespace korvel::server::admin {
namespace {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using base::http::Request;
using base::http::Response;
using base::json::JsonValue;
using namespace std::chrono_literals;

// Unix seconds. The manual clock starts here and sample_text carries the same number in
// sampled_at, so time bounds in answers can be compared exactly.
constexpr std::uint64_t kNow = 1700000000;

// Takes the value without looking at an error, so the text has to be JSON. get() passes each
// response body through here, which means a route answering with anything else cannot be examined
// with it.
JsonValue parse(const std::string& text) {
  return base::json::read_json_bytes<JsonValue>(text).value();
}

// Gives the keys in the order the object holds them. Comparing two such vectors therefore checks
// member order as well as presence.
std::vector<std::string> keys_of(const JsonValue& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items())
    keys.push_back(key);
  return keys;
}

// Memory is 32 GiB in total, 4 GiB available and 28 GiB used, so the parts add up. The
// accelerators cover an NPU, a GPU without an id, and an integrated GPU whose memory sizes are
// null.
const std::string sample_text =
    R"({"os":"linux","architecture":"x86_64","host":"h","cpu":"c","threads":4,)"
    R"("physical_cores":2,"cpu_usage_percent":null,"memory_bytes":34359738368,)"
    R"("available_memory_bytes":4294967296,"used_memory_bytes":30064771072,)"
    R"("accelerators":[{"id":"npu0","kind":"npu"},{"kind":"gpu"},)"
    R"({"id":"igpu","kind":"gpu","memory_bytes":null,"shared_memory_bytes":null,"integrated":true}],)"
    R"("discovery":{"gpu":"complete","npu":"complete"},"sampled_at":1700000000,)"
    R"("backends":[{"id":"cpu","available":true}],"gpu_qualification":"requires_engine_test"})";

class HardwareRoutes : public ::testing::Test {
 protected:
  // The snapshot function reads the sample member on each call, so a test may edit sample after
  // construction and the next request sees the edit.
  HardwareRoutes() {
    core_state::CoreState records;
    records.settings.access = core::Access::local;
    // Must agree with the port in the host header that get() sends.
    records.settings.port = 32180;
    records.security.secret = std::string(43, 's');
    state.emplace(fixtures::make_state(dir.path(), std::move(records), clock));
    (*state)->hardware_snapshot = [this] { return sample; };
    app = startup::build_router(*state);
  }

  struct Answer {
    unsigned status = 0;
    JsonValue body;
  };

  // Sends one loopback request through the whole handler on an io_context of its own and waits for
  // the answer. Without a bearer the authorization header is left out altogether, not sent empty.
  Answer get(const std::string& target, std::optional<std::string> bearer = std::nullopt) {
    Request::Header header;
    header.method(beast_http::verb::get);
    header.target(target);
    // Beast writes HTTP/1.1 as 11.
    header.version(11);
    header.insert("host", "localhost:32180");
    if (bearer) header.insert("authorization", "Bearer " + *bearer);
    asio::io_context io;
    auto request = std::make_shared<Request>(std::move(header), asio::ip::make_address("127.0.0.1"),
                                             false, std::string());
    auto future = asio::co_spawn(io, app(*request), asio::use_future);
    // Has to run before future.get(): the coroutine advances only on this thread, so waiting first
    // would block forever. run() returns once the coroutine has finished.
    io.run();
    Response response = future.get();
    return {static_cast<unsigned>(response.status), parse(response.body)};
  }

  // The lock is a temporary that ends with the statement, so a following request can take it.
  void generation(const engine::GenerationSample& sample_now) {
    *(*state)->engines.generation.lock() = sample_now;
  }

  testing::TempFolder dir;
  base::ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(kNow))};
  // Declared before state, so it is destroyed after the state whose snapshot function reads it.
  JsonValue sample = parse(sample_text);
  // Optional because the state is built in the constructor body, once its records are filled in.
  std::optional<state::AppState> state;
  base::http::Handler app;
};

TEST_F(HardwareRoutes, SampleWithRuntimeAndRecommendationLast) {
  const Answer answer = get("/api/v1/hardware");
  ASSERT_EQ(answer.status, 200u) << answer.body.dump();
  // The expected keys start from the sample's own, so a route that drops, renames or reorders one
  // of them fails here.
  std::vector<std::string> expected = keys_of(sample);
  expected.push_back("runtime");
  expected.push_back("model_recommendation");
  EXPECT_EQ(keys_of(answer.body), expected);
  EXPECT_TRUE(answer.body["runtime"].is_null());
  EXPECT_EQ(answer.body["accelerators"], sample["accelerators"]);
  // The NPU and the GPU without an id are left out; the integrated GPU rests on the table,
  // and 4 GiB available is below the 8 GiB reserve.
  const JsonValue& recommendation = answer.body["model_recommendation"];
  EXPECT_EQ(recommendation["basis"], "shared_ram_table");
  EXPECT_EQ(recommendation["tier"], "basic");
  EXPECT_EQ(recommendation["gpu_id"], "igpu");
  EXPECT_EQ(recommendation["current_memory_pressure"], true);
  EXPECT_EQ(recommendation["ram_class_table"].size(), 4u);

  *(*state)->engines.resident.lock() =
      parse(R"({"model":"m","engine":"e","profile_revision":1,"backend":"cpu",)"
            R"("configured_backend":"cpu","device":null,"context":4096,"configured_device":null})");
  // A second request picks up the resident engine stored since the first, where runtime was null.
  EXPECT_EQ(get("/api/v1/hardware").body["runtime"]["model"], "m");
}

// A sample with missing or mistyped members still gives a 200 answer: the odd values pass through
// unchanged and the recommendation falls back to the basis "unknown".
TEST_F(HardwareRoutes, MalformedSampleFallsBack) {
  sample.erase("memory_bytes");
  sample["discovery"]["gpu"] = "unavailable";
  sample["accelerators"] = "not a list";
  // Occupies the recommendation's key beforehand. The route must overwrite this text with its own
  // object.
  sample["model_recommendation"] = "replaced";
  const Answer answer = get("/api/v1/hardware");
  ASSERT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body["accelerators"], "not a list");
  const JsonValue& recommendation = answer.body["model_recommendation"];
  EXPECT_EQ(recommendation["basis"], "unknown");
  EXPECT_EQ(recommendation["current_memory_pressure"], false);  // total 0: not reported
  // A key the sample had keeps its place; runtime is appended after it.
  EXPECT_EQ(keys_of(answer.body).back(), "runtime");
}

// The snapshot is replaced after the router was built and is still the one used. Its exception has
// to come back as a 500 answer with an error code, not escape through future.get().
TEST_F(HardwareRoutes, LostSample) {
  (*state)->hardware_snapshot = []() -> JsonValue { throw std::runtime_error("lost"); };
  const Answer answer = get("/api/v1/hardware");
  EXPECT_EQ(answer.status, 500u);
  EXPECT_EQ(answer.body["error"]["code"], "STORAGE_UNAVAILABLE");
}

// A sample counts while it is less than 2000 ms old: 1900 ms passes, exactly 2000 ms does not, and
// a time 5 s ahead still counts. If either leading flag is false or the time is missing, both
// members are null. A NaN rate or a missing phase blanks only its own member.
TEST_F(HardwareRoutes, GenerationFreshness) {
  // The manual clock stands still during the table, so the ages written there are exact.
  const auto now = clock.monotonic_now();
  struct Case {
    engine::GenerationSample sample;
    std::string answer;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {{}, R"({"tokens_per_second":null,"phase":null})"},
      {{true, true, 12.5, now - 1900ms, "generation"},
       R"({"tokens_per_second":12.5,"phase":"generation"})"},
      {{true, true, 12.5, now - 2000ms, "generation"},
       R"({"tokens_per_second":null,"phase":null})"},
      {{true, true, 12.5, now + 5s, "prompt_processing"},
       R"({"tokens_per_second":12.5,"phase":"prompt_processing"})"},
      {{false, true, 12.5, now, "generation"}, R"({"tokens_per_second":null,"phase":null})"},
      {{true, false, 12.5, now, "generation"}, R"({"tokens_per_second":null,"phase":null})"},
      {{true, true, nan, now, "generation"}, R"({"tokens_per_second":null,"phase":"generation"})"},
      {{true, true, 3.0, std::nullopt, "generation"}, R"({"tokens_per_second":null,"phase":null})"},
      {{true, true, 3.0, now, std::nullopt}, R"({"tokens_per_second":3.0,"phase":null})"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    generation(cases[i].sample);
    const Answer answer = get("/api/v1/generation");
    EXPECT_EQ(answer.status, 200u) << i;
    // Compared as text, which also fixes the member order and the written form of 3.0.
    EXPECT_EQ(base::json::write_json_compact(answer.body), cases[i].answer) << i;
  }
  // The same sample turns stale as the clock moves on.
  generation({true, true, 7.0, clock.monotonic_now(), "generation"});
  // 1999 ms is still fresh and one more millisecond makes 2000, the same limit as in the table.
  clock.advance(1999ms);
  EXPECT_EQ(get("/api/v1/generation").body["tokens_per_second"], 7.0);
  clock.advance(1ms);
  EXPECT_TRUE(get("/api/v1/generation").body["tokens_per_second"].is_null());
}

TEST_F(HardwareRoutes, HistoryAnswer) {
  {
    // The inner scope releases the telemetry lock before the request needs it.
    auto telemetry = (*state)->telemetry.lock();
    telemetry::update_running_samples(*telemetry, kNow - 5, "cpu_percent", 10.0);
    // The stored error is reported beside the points and does not replace them.
    telemetry->error = "RESOURCE_HISTORY_UNAVAILABLE";
  }
  const Answer answer = get("/api/v1/hardware/history");
  ASSERT_EQ(answer.status, 200u);
  // The range covers the last 86400 seconds, 24 hours, and ends at the clock's present second.
  EXPECT_EQ(answer.body["from"], kNow - 86400);
  EXPECT_EQ(answer.body["to"], kNow);
  EXPECT_EQ(answer.body["error"], "RESOURCE_HISTORY_UNAVAILABLE");
  ASSERT_EQ(answer.body["points"].size(), 1u);
  EXPECT_EQ(answer.body["points"][0]["partial"], true);
  // With a single sample of 10.0 the average is that sample.
  EXPECT_EQ(answer.body["points"][0]["metrics"]["cpu_percent"]["average"], 10.0);
}

TEST_F(HardwareRoutes, ReadScope) {
  {
    auto records = (*state)->records.lock();
    // With an administrator set up, a request without a token gets 401, although the other tests
    // reach the same routes without one.
    records->security.admin_username = "admin";
    records->security.password_hash =
        "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0c2FsdA$"
        "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    for (const auto& [id, scope] : {std::pair{"reader", "read"}, {"caller", "inference"}}) {
      security::ClientKey key;
      key.id = id;
      key.name = id;
      // The records hold only the digest of the token. The plain token is the id with "-token"
      // added, such as "reader-token".
      key.hash = base::crypto::sha256_hex(std::string(id) + "-token");
      key.scopes = {scope};
      records->security.clients[id] = key;
    }
  }
  for (const char* route : {"/api/v1/hardware", "/api/v1/generation", "/api/v1/hardware/history"}) {
    // No token gives 401, while a known client without the "read" scope gives 403.
    EXPECT_EQ(get(route).status, 401u) << route;
    const Answer refused = get(route, "caller-token");
    EXPECT_EQ(refused.status, 403u) << route;
    EXPECT_EQ(refused.body["error"]["code"], "ACCESS_DENIED") << route;
    EXPECT_EQ(get(route, "reader-token").status, 200u) << route;
  }
}

}  // namespace
}  // namespace korvel::server::admin

// Calibration: the layer search over a scripted evaluation (where the bisection goes, the
// limits it must find exactly, verification failures and the cap on evaluations), the pure
// outcome rules, and whole runs through the router with the stand-in engine pretending to
// have a GPU that holds `layer_limit` layers: the result, the operation record, the engine
// slot and the maintenance flag afterwards, refusals, and cancellation on a hand-moved clock.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "engine_fixture.hpp"
#include "korvel/server/core_state/operations_file.hpp"
#include "korvel/server/engine/calibration.hpp"
#include "korvel/server/engine/device_names.hpp"
#include "korvel/server/startup/routes.hpp"
#include "route_answer.hpp"

namespace korvel::server::engine {
namespace {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using base::json::JsonValue;
using fixtures::EngineFixture;
using fixtures::eventually;
using fixtures::InstalledOptions;
using fixtures::parse;
using namespace std::chrono_literals;

// A scripted evaluation: a candidate fits when it is at most `limit`; the verifications
// listed in `failing_verifications` (by their order, from 0) do not fit.
using Step = std::pair<std::string, std::uint32_t>;

// Stands in for the engine in the search tests: it answers each candidate from the script and
// records what was asked, so a test can check the path of the search as well as its result.
struct Script {
  explicit Script(std::uint32_t fitting, std::set<int> failing = {})
      : limit(fitting), failing_verifications(std::move(failing)) {}

  std::uint32_t limit = 0;
  // Counted over verifications alone, from 0. A listed one fails even when its candidate is within
  // the limit, as when a count that passed the search fails on the second try.
  std::set<int> failing_verifications;
  std::vector<std::pair<std::string, std::uint32_t>> seen;
  int verifications = 0;

  // The returned function keeps a pointer to this script, so the script must outlive the search.
  // The phase is copied into a string, because a view could dangle once the coroutine suspends.
  EvaluateCandidate evaluator() {
    return [this](std::string_view phase, std::uint32_t candidate, std::uint64_t attempt) {
      return evaluate(this, std::string(phase), candidate, attempt);
    };
  }
  // A static coroutine with its own parameters, not a coroutine lambda: parameters are kept in the
  // coroutine's frame, while captures would be lost with the lambda object.
  static asio::awaitable<CandidateOutcome> evaluate(Script* self, std::string phase,
                                                    std::uint32_t candidate,
                                                    std::uint64_t attempt) {
    self->seen.emplace_back(phase, candidate);
    // The search numbers its attempts from 1 across both phases. As the candidate is recorded
    // first, the size of the list must equal the number passed in.
    EXPECT_EQ(attempt, self->seen.size());
    // The counter goes up only while verifying, since the right side is not evaluated for another
    // phase.
    if (phase == "verifying" && self->failing_verifications.contains(self->verifications++))
      co_return Fit::does_not_fit;
    co_return candidate <= self->limit ? Fit::fits : Fit::does_not_fit;
  }
};

// A file that can't be opened reads as empty text.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs the search on a context of its own. The run returns when the coroutine has ended, so the
// future is ready and getting it does not block; the evaluator is a local so that it lives through
// the whole run.
base::Result<std::uint32_t> search(Script& script) {
  asio::io_context io;
  const EvaluateCandidate evaluate = script.evaluator();
  auto future = asio::co_spawn(io, search_layers(evaluate), asio::use_future);
  io.run();
  return future.get();
}

TEST(CalibrationSearch, FindsTheLimitExactlyAndVerifiesIt) {
  // The limits cover both ends of the range and their neighbours, where an off-by-one in the
  // bisection would show, and two values near the middle.
  for (const std::uint32_t limit : {1u, 2u, 421u, 500u, 998u, 999u}) {
    Script script(limit);
    const auto best = search(script);
    ASSERT_TRUE(best) << limit << ": " << best.error().code;
    EXPECT_EQ(*best, limit);
    EXPECT_EQ(script.seen.front(), Step("calibrating", 999));
    EXPECT_EQ(script.seen.back(), Step("verifying", limit));
    // 999 first, at most ten halvings, one verification.
    EXPECT_LE(script.seen.size(), 12u) << limit;
  }
  // Everything fits: two engine starts.
  Script all(999);
  ASSERT_TRUE(search(all));
  EXPECT_EQ(all.seen.size(), 2u);
}

// After 999 misses, the next candidate is 499, halfway from 0 and rounded down. With a limit of
// 749 that fits and the search goes up to 749, halfway between 499 and 999; with a limit of 200 it
// misses and the search goes down to 249.
TEST(CalibrationSearch, GoesDownThenUpFromTheFirstMiss) {
  Script fits(749);
  ASSERT_TRUE(search(fits));
  EXPECT_EQ(fits.seen[1].second, 499u);
  EXPECT_EQ(fits.seen[2].second, 749u);
  Script misses(200);
  ASSERT_TRUE(search(misses));
  EXPECT_EQ(misses.seen[2].second, 249u);
}

// With no fitting candidate there is nothing to verify, so the search must end with the error
// without entering the verifying phase.
TEST(CalibrationSearch, NothingFits) {
  Script script(0);
  const auto best = search(script);
  ASSERT_FALSE(best);
  EXPECT_EQ(best.error().code, "CALIBRATION_NO_GPU_FIT");
  EXPECT_EQ(best.error().status, 503);
  for (const auto& [phase, candidate] : script.seen)
    EXPECT_EQ(phase, "calibrating");
}

TEST(CalibrationSearch, AFailedVerificationSearchesBelowTheOldBest) {
  // Only the first verification fails. The search finds 300, loses it on verification, tries 299,
  // and the second verification confirms that.
  Script script(300, {0});
  const auto best = search(script);
  ASSERT_TRUE(best) << best.error().code;
  EXPECT_EQ(*best, 299u);
  const auto first_verify = std::ranges::find(script.seen, Step("verifying", 300));
  ASSERT_NE(first_verify, script.seen.end());
  // The new search starts at the old best minus one.
  EXPECT_EQ(*(first_verify + 1), Step("calibrating", 299));

  // Best 1 whose verification fails: nothing is left to try.
  Script one(1, {0});
  const auto none = search(one);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, "CALIBRATION_NO_GPU_FIT");
  EXPECT_EQ(one.seen.back(), Step("verifying", 1));
}

// Every candidate fits but no verification holds, so each round costs two evaluations: 999 is
// tried and verified, then 998, and so on. The cap of 64 is reached after 32 rounds, well before
// the 100 listed failures run out.
TEST(CalibrationSearch, StopsAfterSixtyFourEvaluations) {
  std::set<int> every;
  for (int k = 0; k < 100; ++k)
    every.insert(k);
  Script script(999, every);
  const auto best = search(script);
  ASSERT_FALSE(best);
  EXPECT_EQ(best.error().code, "CALIBRATION_INCONCLUSIVE");
  EXPECT_EQ(script.seen.size(), 64u);
}

// The list is used up from the front. Looking for CUDA1 drops Vulkan0 for its prefix and CUDA0 for
// its name, and takes CUDA1 with them, leaving Vulkan1. A search without a match empties the list,
// as the second call shows.
TEST(CalibrationRules, NextNameWithPrefixConsumesWhatItPasses) {
  std::vector<std::string> names{"Vulkan0", "CUDA0", "CUDA1", "Vulkan1"};
  EXPECT_EQ(next_name_with_prefix(names, "CUDA", "CUDA1"), "CUDA1");
  EXPECT_EQ(names, std::vector<std::string>{"Vulkan1"});
  EXPECT_EQ(next_name_with_prefix(names, "CUDA", std::nullopt), std::nullopt);
  EXPECT_TRUE(names.empty());
  std::vector<std::string> listed{"CUDA0", "Vulkan0"};
  EXPECT_EQ(next_name_with_prefix(listed, "Vulkan", std::nullopt), "Vulkan0");
  // A CUDA device named for a Vulkan calibration matches nothing.
  std::vector<std::string> again{"CUDA0", "Vulkan0"};
  EXPECT_EQ(next_name_with_prefix(again, "Vulkan", "CUDA0"), std::nullopt);
}

// Memory pressure outranks the rest: it turns a good answer, and even a failed start, into "does
// not fit", which lets the search go on with fewer layers. A good answer without confirmation is
// an error, not a fit.
TEST(CalibrationRules, OutcomeOfOneCandidate) {
  const base::Result<JsonValue> good = parse(R"({"choices":[{"index":0}]})");
  // Flattens an outcome to one string, so fits, misses and errors with their status can share one
  // column of the table.
  const auto code = [](const CandidateOutcome& outcome) {
    if (outcome) return std::string(*outcome == Fit::fits ? "fits" : "does not fit");
    return outcome.error().code + " " + std::to_string(outcome.error().status);
  };
  struct Case {
    base::Result<JsonValue> answer;
    bool confirmed;
    bool pressure;
    std::string expected;
  };
  // The status of the original error is not passed on: a rejected request with 400 becomes a
  // calibration error with 503. A start failure, a timeout and a failed request keep separate
  // codes, and an error with no rule of its own ends as inconclusive.
  const std::vector<Case> cases{
      {good, true, false, "fits"},
      {good, true, true, "does not fit"},
      {base::fail("ENGINE_START_FAILED", 503), false, true, "does not fit"},
      {good, false, false, "CALIBRATION_EVIDENCE_MISSING 503"},
      {parse(R"({"choices":[]})"), true, false, "CALIBRATION_RESPONSE_INVALID 503"},
      {parse(R"({"choices":[1]})"), true, false, "CALIBRATION_RESPONSE_INVALID 503"},
      {parse(R"([])"), true, false, "CALIBRATION_RESPONSE_INVALID 503"},
      {base::fail("INVALID_RESPONSE", 503), true, false, "CALIBRATION_RESPONSE_INVALID 503"},
      {base::fail("ENGINE_UNAVAILABLE", 503), true, false, "CALIBRATION_HTTP_FAILED 503"},
      {base::fail("ENGINE_REQUEST_REJECTED", 400), true, false, "CALIBRATION_HTTP_FAILED 503"},
      {base::fail("ENGINE_START_FAILED", 503), false, false, "CALIBRATION_START_FAILED 503"},
      {base::fail("GPU_DISCOVERY_FAILED", 503), false, false, "CALIBRATION_START_FAILED 503"},
      {base::fail("ENGINE_START_TIMEOUT", 503), false, false, "CALIBRATION_TIMEOUT 503"},
      {base::fail("CONTEXT_EXCEEDED", 400), false, false, "CALIBRATION_INCONCLUSIVE 503"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(code(map_calibration_outcome(c.answer, c.confirmed, c.pressure)), c.expected)
        << c.expected;
}

// A model of 999 layers on a stand-in GPU "CUDA0" that holds `limit` of them, with a CUDA
// engine; calls go through the real router on the fixture's context.
InstalledOptions gpu_model(std::optional<std::uint32_t> limit,
                           JsonValue more = JsonValue::object()) {
  InstalledOptions options;
  options.engine_backend = "cuda";
  // Upper bound for the requested context: the refusal test asks for 65537, one more than this.
  options.context = 65536;
  JsonValue knobs = parse(R"({"layers":999,"devices":[{"name":"CUDA0","pci":"0000:01:00.0"}]})");
  if (limit) knobs["layer_limit"] = *limit;
  // Applied last, so a test can add a knob or replace one of those above.
  for (auto& [key, value] : more.items())
    knobs[key] = value;
  options.knobs = std::move(knobs);
  return options;
}

class Calibration {
 public:
  explicit Calibration(EngineFixture& f) : f_(f), app_(startup::build_router(f.state)) {}

  // The request is held here until the run has finished, because the handler is given a reference
  // to it.
  fixtures::Answer call(beast_http::verb method, const std::string& target, std::string body = {}) {
    auto request = fixtures::loopback_request(method, target, {}, std::move(body));
    auto response = f_.run(app_(*request));
    return {static_cast<unsigned>(response.status), response.body};
  }

  // The request body for `backend` with the model's current profile revision.
  std::string body(const std::string& backend = "cuda", std::uint32_t context = 4096,
                   std::uint64_t revision = 1) const {
    // The profile sent is a cpu profile with no GPU layers, while the backend to calibrate is a
    // separate field. A finished run can therefore be seen to follow that field and not the
    // profile.
    return R"({"profile":{"revision":)" + std::to_string(revision) + R"(,"engine":")" +
           f_.installed.engine.id + R"(","backend":"cpu","device":null,"gpu_layers":0,"context":)" +
           std::to_string(context) + R"(,"threads":1,"batch":512},"backend":")" + backend + R"("})";
  }

  fixtures::Answer start(const std::string& request_body) {
    return call(beast_http::verb::post, "/api/v1/models/" + f_.installed.model.id + "/calibration",
                request_body);
  }

  // Returns a copy taken under the lock, so callers can read it while the task goes on changing
  // the record. An unknown id throws.
  core_state::Operation operation(const std::string& id) {
    auto records = f_.state->records.lock();
    return records->operations.at(id);
  }
  bool finished(const std::string& id) { return core_state::is_finished(operation(id)); }
  bool maintenance() { return f_.state->records.lock()->maintenance; }

  // The layer counts the engine was started with, in order.
  std::vector<std::string> layer_counts() const {
    std::vector<std::string> out;
    // Runs without the layer option, such as the device listing, are skipped, so the result has
    // one entry for each start made to test a candidate.
    for (const auto& entry : f_.logged("argv")) {
      const auto args = entry["argv"].get<std::vector<std::string>>();
      const auto found = std::ranges::find(args, "--n-gpu-layers");
      if (found != args.end() && found + 1 != args.end()) out.push_back(*(found + 1));
    }
    return out;
  }
  // Taken from the log and not from the slot, so processes that have already been replaced are
  // included and can be checked for having ended.
  std::vector<pid_t> engine_pids() const {
    std::vector<pid_t> out;
    for (const auto& entry : f_.logged("argv")) {
      const auto args = entry["argv"].get<std::vector<std::string>>();
      if (std::ranges::find(args, "--n-gpu-layers") != args.end())
        out.push_back(entry["pid"].get<pid_t>());
    }
    return out;
  }

 private:
  EngineFixture& f_;
  base::http::Handler app_;
};

TEST(CalibrationRun, FindsTheStandInLimitAndLeavesTheProfileAlone) {
  struct Case {
    std::optional<std::uint32_t> limit;
    std::optional<std::uint32_t> found;  // none: no layer fits
  };
  // The limits stand for a partial fit, the smallest fit, a GPU that holds the whole model, and
  // one that holds no layer.
  for (const Case c :
       {Case{137, 137}, Case{1, 1}, Case{std::nullopt, 999}, Case{0, std::nullopt}}) {
    SCOPED_TRACE(c.limit ? std::to_string(*c.limit) : "no limit");
    EngineFixture f(gpu_model(c.limit));
    Calibration calibration(f);
    const auto profiles_before = file_text(f.installed.data / "profiles.json");
    // The request asks for a context of 2048, but the result below reports 32768: the calibration
    // ran with the larger context and says so.
    const auto answer = calibration.start(calibration.body("cuda", 2048));
    ASSERT_EQ(answer.status, 202u) << answer.body;
    const std::string id = answer.json()["id"].get<std::string>();
    ASSERT_EQ(answer.json().size(), 1u);
    ASSERT_TRUE(eventually([&] { return calibration.finished(id); }, 120s));
    // The task lets the slot go last.
    ASSERT_TRUE(eventually([&] { return f.state->engines.slot.try_lock().has_value(); }));

    const core_state::Operation operation = calibration.operation(id);
    EXPECT_EQ(operation.kind, core_state::OperationKind::calibration);
    EXPECT_EQ(operation.target, f.installed.model.id);
    if (c.found) {
      EXPECT_EQ(operation.status, core_state::OperationStatus::completed)
          << operation.error.value_or("");
      EXPECT_EQ(
          *operation.result,
          parse(
              R"({"gpu_layers":)" + std::to_string(*c.found) +
              R"(,"backend":"cuda","device":"CUDA0","context":32768,"applies_to":"draft_only"})"));
      // The verification is the last start, with the winner.
      EXPECT_EQ(calibration.layer_counts().back(), std::to_string(*c.found));
    } else {
      EXPECT_EQ(operation.status, core_state::OperationStatus::failed);
      EXPECT_EQ(operation.error, "CALIBRATION_NO_GPU_FIT");
    }
    // The cap on evaluations also bounds the engine starts, since a candidate is tested with one
    // start at most.
    EXPECT_LE(calibration.layer_counts().size(), 64u);
    EXPECT_FALSE(calibration.maintenance());
    // Success and failure must clean up alike: no engine in the slot, the calibrating flag off,
    // and every process started on the way gone.
    EXPECT_FALSE(f.engine_pid());
    EXPECT_FALSE(f.slot().calibrating);
    for (const pid_t pid : calibration.engine_pids())
      EXPECT_TRUE(fixtures::process_gone(pid)) << pid;
    // The result is a proposal for a draft, so the stored profiles must stay the same to the byte.
    EXPECT_EQ(file_text(f.installed.data / "profiles.json"), profiles_before);
    // The registry on disk comes to hold the outcome: its write follows the change in memory.
    EXPECT_TRUE(eventually([&] {
      // The file may not hold this operation yet, so each poll checks for the registry and the id
      // before reading the status.
      const auto stored = core_state::read_operations(f.installed.data).value();
      return stored && stored->contains(id) && stored->at(id).status == operation.status;
    }));
  }
}

TEST(CalibrationRun, RouteRefusals) {
  EngineFixture f(gpu_model(10));
  Calibration calibration(f);
  struct Case {
    std::string body;
    std::string expected;
  };
  // "metal" is refused as a name, while "vulkan" is a known backend that this cuda engine lacks.
  // Revision 7 conflicts with the current revision 1. The last row has an empty profile as well as
  // an extra key, and the answer is about the shape of the request, not the profile.
  const std::vector<Case> cases{
      {calibration.body("metal"), "400 INVALID_BACKEND"},
      {calibration.body("vulkan"), "400 BACKEND_UNAVAILABLE"},
      {calibration.body("cuda", 65537), "400 MODEL_ENGINE_INCOMPATIBLE"},
      {calibration.body("cuda", 4096, 7), "409 REVISION_CONFLICT"},
      {calibration.body("cuda", 100), "400 INVALID_PROFILE"},
      {R"({"profile":{},"backend":"cuda","extra":1})", "422 INVALID_REQUEST"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(calibration.start(c.body).outcome(), c.expected) << c.body;
  EXPECT_EQ(
      calibration
          .call(beast_http::verb::post, "/api/v1/models/nobody/calibration", calibration.body())
          .outcome(),
      "400 MODEL_NOT_INSTALLED");

  // Busy: the maintenance flag, then the slot held by someone else.
  f.state->records.lock()->maintenance = true;
  // The flag is set and cleared in statements of their own, so the records are not locked while
  // the route runs.
  EXPECT_EQ(calibration.start(calibration.body()).outcome(), "409 ENGINE_BUSY");
  f.state->records.lock()->maintenance = false;
  {
    // The slot is held until the end of the block. The maintenance flag is off by now, so the
    // refusal can come only from the slot.
    auto held = f.state->engines.slot.try_lock();
    ASSERT_TRUE(held);
    EXPECT_EQ(calibration.start(calibration.body()).outcome(), "409 ENGINE_BUSY");
  }
  // A refused start must leave nothing behind: a maintenance flag still set would turn every later
  // calibration away, and no operation may have been recorded.
  EXPECT_FALSE(calibration.maintenance());
  EXPECT_TRUE(f.state->records.lock()->operations.empty());
}

TEST(CalibrationRun, CancelDuringATestEndsWithinOneTickAndStopsTheEngine) {
  // Time stands still until the test moves it, so the start that hangs can't time out on this
  // clock and the cancellation is what ends it.
  base::ManualClock clock(
      std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)));
  // The engine never reports healthy, so the first test waits on its start.
  EngineFixture f(gpu_model(10, parse(R"({"hang_health":true})")), clock);
  Calibration calibration(f);
  const auto answer = calibration.start(calibration.body());
  ASSERT_EQ(answer.status, 202u) << answer.body;
  const std::string id = answer.json()["id"].get<std::string>();
  // Waits for the process as well as for the phase, so the cancellation meets an engine that is
  // really running and has to be stopped.
  ASSERT_TRUE(eventually([&] { return !calibration.engine_pids().empty(); }, 60s));
  ASSERT_TRUE(eventually([&] { return calibration.operation(id).phase == "loading"; }));
  EXPECT_TRUE(calibration.maintenance());
  // While the operation runs, its result holds the candidate under test. The first is 999, all the
  // layers of the model.
  EXPECT_EQ(*calibration.operation(id).result,
            parse(R"({"candidate":999,"backend":"cuda","device":"CUDA0","context":32768})"));
  // A second calibration meanwhile is refused.
  EXPECT_EQ(calibration.start(calibration.body()).outcome(), "409 ENGINE_BUSY");

  EXPECT_EQ(calibration.call(beast_http::verb::delete_, "/api/v1/operations/" + id).outcome(),
            "200");
  // The route only marks the operation. It stays running until the task wakes and sees the mark,
  // which happens on the tick that the next line brings about.
  EXPECT_TRUE(calibration.operation(id).cancelled);
  EXPECT_EQ(calibration.operation(id).status, core_state::OperationStatus::running);
  clock.advance(100ms);
  ASSERT_TRUE(eventually([&] { return calibration.finished(id); }));
  const core_state::Operation operation = calibration.operation(id);
  EXPECT_EQ(operation.status, core_state::OperationStatus::cancelled);
  EXPECT_EQ(operation.error, "OPERATION_CANCELLED");
  // The record is finished before the maintenance flag is cleared and the slot released, so both
  // are polled for. The checks on the engine come after them, when the cleanup is done.
  ASSERT_TRUE(eventually([&] { return !calibration.maintenance(); }));
  ASSERT_TRUE(eventually([&] { return f.state->engines.slot.try_lock().has_value(); }));
  EXPECT_FALSE(f.engine_pid());
  for (const pid_t pid : calibration.engine_pids())
    EXPECT_TRUE(fixtures::process_gone(pid)) << pid;
}

}  // namespace
}  // namespace korvel::server::engine

// Generation metrics: rates from successive slot readings (a table of readings in order), and
// measurements that start, publish and end without disturbing a newer one.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "korvel/server/admin/hardware.hpp"
#include "korvel/server/engine/generation_metrics.hpp"
#include "korvel/testing/files.hpp"
#include "server_fixtures.hpp"

namespace korvel::server::engine {
namespace {

using base::json::JsonValue;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

JsonValue parse(const std::string& text) {
  return base::json::read_json_bytes<JsonValue>(text).value();
}

// A processing slot of task `task`; `next` is the text of its next_token member.
std::string slot_object(std::uint64_t task, std::uint64_t prompt_done, const std::string& next) {
  // The next text is spliced in without quotes, so a row can pass an object, an array of one or an
  // array of two and get exactly that JSON shape.
  return R"({"id":0,"is_processing":true,"id_task":)" + std::to_string(task) +
         R"(,"n_prompt_tokens_processed":)" + std::to_string(prompt_done) + R"(,"next_token":)" +
         next + "}";
}
// The reading of an engine with that one slot.
std::string slot(std::uint64_t task, std::uint64_t prompt_done, const std::string& next) {
  return "[" + slot_object(task, prompt_done, next) + "]";
}
std::string decoded(std::uint64_t n, bool more = true) {
  return R"({"n_decoded":)" + std::to_string(n) + R"(,"has_next_token":)" +
         (more ? "true" : "false") + "}";
}

// The rows share one SlotSample, so each expectation depends on the rows before it. A rate needs
// two usable readings in a row from the same task and phase, with time passed between them and no
// drop in the count. Adding, removing or moving a row changes what the next one is measured
// against.
TEST(GenerationMetrics, RatesFromSuccessiveReadings) {
  const struct {
    const char* name;
    std::optional<std::string> reading;  // none: the poll failed
    Clock::duration after;               // since the previous reading
    std::optional<double> rate;          // none: nothing published
    // Compared only in rows that expect a rate, so the empty strings elsewhere claim nothing about
    // the sample's phase.
    const char* phase;
  } steps[] = {
      {"first reading", slot(1, 10, decoded(100)), 0ms, std::nullopt, ""},
      {"same task 500 ms on", slot(1, 10, decoded(120)), 500ms, 40.0, "generation"},
      {"next_token as a one-element array", slot(1, 10, "[" + decoded(130) + "]"), 500ms, 20.0,
       "generation"},
      {"next_token as two elements", slot(1, 10, "[" + decoded(140) + "," + decoded(141) + "]"),
       500ms, std::nullopt, ""},
      {"after an unusable reading", slot(1, 10, decoded(150)), 500ms, std::nullopt, ""},
      {"another task", slot(2, 10, decoded(160)), 500ms, std::nullopt, ""},
      {"that task again", slot(2, 10, decoded(170)), 1s, 10.0, "generation"},
      {"a lower count", slot(2, 10, decoded(165)), 500ms, std::nullopt, ""},
      {"no time passed", slot(2, 10, decoded(180)), 0ms, std::nullopt, ""},
      {"the poll failed", std::nullopt, 500ms, std::nullopt, ""},
      {"prompt reading", slot(3, 100, decoded(0)), 500ms, std::nullopt, ""},
      {"prompt reading on", slot(3, 300, decoded(0)), 250ms, 800.0, "prompt_processing"},
      {"prompt done, generating", slot(3, 400, decoded(5)), 500ms, std::nullopt, ""},
      {"nothing processed", slot(4, 0, decoded(0)), 500ms, std::nullopt, ""},
      {"no next token coming", slot(4, 10, decoded(5, false)), 500ms, std::nullopt, ""},
      {"idle", R"([{"id":0,"is_processing":false}])", 500ms, std::nullopt, ""},
      {"two slots", "[" + slot_object(5, 1, decoded(1)) + ",{}]", 500ms, std::nullopt, ""},
  };
  // Carries the last count from row to row. The two-element reading makes the sample forget 130,
  // so 150 after it gets no rate. The first reading of task 2 gets none either, but its 160
  // becomes the base for the next: 170 one second later makes 10 per second.
  SlotSample sample;
  // Time is made up from the rows' steps, so the test never sleeps and the rates come out exact.
  Clock::time_point now{};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    now += step.after;
    const auto reading = step.reading ? std::optional(parse(*step.reading)) : std::nullopt;
    // A null reading stands for a failed poll. While generating, the decoded count is measured:
    // 100 to 120 in 500 ms is 40 per second. While the prompt is read, the processed count is: 100
    // to 300 in 250 ms is 800 per second.
    const SlotProgress progress = read_slot_progress(sample, reading ? &*reading : nullptr, now);
    EXPECT_EQ(progress.usable, step.rate.has_value());
    if (step.rate) {
      EXPECT_DOUBLE_EQ(progress.rate, *step.rate);
      EXPECT_EQ(sample.phase, step.phase);
    }
  }
}

TEST(GenerationMetrics, MeasurementsEndWithoutTouchingANewerOne) {
  korvel::testing::TempFolder dir;
  base::ManualClock clock;
  auto state = fixtures::make_state(dir.path(), {}, clock);
  boost::asio::io_context io;
  // Returns a copy and gives the lock back at once, so each check sees the record as it is at that
  // moment.
  const auto generation = [&] { return *state->engines.generation.lock(); };
  // No engine answers these; their pollers would publish nothing.
  auto first = start_generation_metrics(io.get_executor(), state->engines, "http://127.0.0.1:1", "k");
  // Each start takes the next measurement number, and the number tells a guard whether the record
  // is still its own.
  EXPECT_EQ(generation().measurement, 1u);
  EXPECT_TRUE(generation().active);
  auto second = start_generation_metrics(io.get_executor(), state->engines, "http://127.0.0.1:1", "k");
  EXPECT_EQ(second.measurement(), 2u);
  // A rate the newer poller published.
  {
    // Held only within this block, because generation() below takes the same lock again.
    auto published = state->engines.generation.lock();
    published->has_rate = true;
    published->rate = 12.5;
    published->updated_at = clock.monotonic_now();
    published->phase = "generation";
  }
  { GenerationGuard older = std::move(first); }
  // The first guard has ended, but the record belongs to measurement 2 by now, so it stays active
  // and keeps its rate.
  EXPECT_TRUE(generation().active);
  EXPECT_EQ(admin::generation_body(generation(), clock.monotonic_now())["tokens_per_second"], 12.5);
  { GenerationGuard newer = std::move(second); }
  // The guard of the current measurement does clear the record: the rate and the phase go along
  // with the active mark, and the body then reports a null phase.
  EXPECT_FALSE(generation().active);
  EXPECT_FALSE(generation().has_rate);
  EXPECT_FALSE(generation().phase);
  EXPECT_TRUE(admin::generation_body(generation(), clock.monotonic_now())["phase"].is_null());
  // run() returns only when no work is left, so a poller that outlived its guard would keep the
  // test from ending.
  io.run();  // the aborted pollers finish
}

}  // namespace
}  // namespace korvel::server::engine

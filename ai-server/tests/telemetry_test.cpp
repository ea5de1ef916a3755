// The resource history: folding values into minutes with their bounds, taking in hardware
// samples, moving and retiring minutes, loading and saving `resource-history.json`, and the
// history answer.
#include "korvel/server/telemetry/telemetry.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "korvel/testing/files.hpp"
#include "korvel/testing/record_cases.hpp"

namespace korvel::server::state {
namespace {

namespace fs = std::filesystem;
using base::json::JsonValue;
using korvel::testing::read_file;
using korvel::testing::TempFolder;
using korvel::testing::write_file;

// 1'800'000'000 / 60 is exactly 30'000'000, so offsets 0 to 59 stay in one minute and 60 opens the
// next.
constexpr std::uint64_t t0 = 1'800'000'000;  // a minute's start

// Takes the value without a check, so it is meant for literals that are known to parse.
JsonValue parse(const std::string& text) {
  return base::json::read_json_bytes<JsonValue>(text).value();
}

// Looks in the minute in progress and not in the closed points. Null means that no minute is open
// or that the name has no series in it. The pointer leads into that minute's map, so fetch it
// again after each update, which may close the minute.
const telemetry::Aggregate* series(const telemetry::Telemetry& telemetry, const std::string& name) {
  if (!telemetry.current) return nullptr;
  const auto found = telemetry.current->metrics.find(name);
  return found == telemetry.current->metrics.end() ? nullptr : &found->second;
}

TEST(TelemetryFold, AcceptedAndRefusedValues) {
  struct Case {
    std::optional<double> value;
    bool folded;
  };
  // The next double after 1e15 is 1e15 + 0.125, so this pair of cases shows that the upper bound
  // itself is still accepted.
  const double above = std::nextafter(1e15, 2e15);
  const std::vector<Case> cases = {
      {0.0, true},
      {-0.0, true},
      {1e15, true},
      {above, false},
      {-1.0, false},
      {std::numeric_limits<double>::quiet_NaN(), false},
      {std::numeric_limits<double>::infinity(), false},
      {std::nullopt, false},
  };
  for (const Case& c : cases) {
    // Each case gets its own empty history, so a series can exist only if this very value was
    // folded.
    telemetry::Telemetry telemetry;
    telemetry::update_running_samples(telemetry, t0 + 1, "m", c.value);
    EXPECT_EQ(series(telemetry, "m") != nullptr, c.folded) << (c.value ? *c.value : -2);
  }
  telemetry::Telemetry telemetry;
  telemetry::update_running_samples(telemetry, t0 + 1, "m", -0.0);
  // Negative zero compares equal to zero, so only the sign bit shows that the sum was stored as
  // positive zero.
  EXPECT_FALSE(std::signbit(series(telemetry, "m")->sum));
  // Series names are bounded too: 256 characters are accepted and 257 are not. The time t0 lies
  // before the earlier t0 + 1 but in the same minute, so it is still taken.
  telemetry::update_running_samples(telemetry, t0, std::string(256, 'n'), 1.0);
  telemetry::update_running_samples(telemetry, t0, std::string(257, 'n'), 1.0);
  EXPECT_TRUE(series(telemetry, std::string(256, 'n')));
  EXPECT_FALSE(series(telemetry, std::string(257, 'n')));
}

TEST(TelemetryFold, AggregateOfOneMinute) {
  telemetry::Telemetry telemetry;
  // The three times arrive out of order on purpose: the first and last times must come from
  // comparing them, not from the order of the calls.
  telemetry::update_running_samples(telemetry, t0 + 30, "m", 2.0);
  telemetry::update_running_samples(telemetry, t0 + 10, "m", 5.0);
  telemetry::update_running_samples(telemetry, t0 + 59, "m", 1.0);
  // The fields are sum, maximum, sample count, first time and last time: 2 + 5 + 1 = 8, the
  // largest is 5, and the times run from t0 + 10 to t0 + 59.
  EXPECT_EQ(*series(telemetry, "m"), (telemetry::Aggregate{8.0, 5.0, 3, t0 + 10, t0 + 59}));
  // 60 seconds after the start closes the minute.
  telemetry::update_running_samples(telemetry, t0 + 60, "m", 4.0);
  ASSERT_EQ(telemetry.points.size(), 1u);
  EXPECT_EQ(telemetry.points[0].at, t0);
  EXPECT_EQ(*series(telemetry, "m"), (telemetry::Aggregate{4.0, 4.0, 1, t0 + 60, t0 + 60}));
  // A value of the minute before is dropped, and the minute in progress stays.
  telemetry::update_running_samples(telemetry, t0 + 59, "m", 9.0);
  // Time does not run backwards over a minute's edge: t0 + 59 belongs to the closed minute, so
  // neither that point nor the new one changes, and advancing to it reports false.
  EXPECT_EQ(telemetry.current->at, t0 + 60);
  EXPECT_EQ(series(telemetry, "m")->samples, 1u);
  EXPECT_FALSE(telemetry::advance_telemetry_minute(telemetry, t0 + 59));
}

TEST(TelemetryFold, SampleAndSeriesBounds) {
  telemetry::Telemetry telemetry;
  // One value more than the bound of 4096 per series and minute. The sum is checked as well as the
  // count, since a value that was added without being counted would spoil the average.
  for (int i = 0; i < 4097; ++i)
    telemetry::update_running_samples(telemetry, t0, "m", 1.0);
  EXPECT_EQ(series(telemetry, "m")->samples, 4096u);
  EXPECT_EQ(series(telemetry, "m")->sum, 4096.0);
  telemetry::update_running_samples(telemetry, t0 + 60, "m", 1.0);
  // The sample bound starts afresh with each minute.
  EXPECT_EQ(series(telemetry, "m")->samples, 1u);

  // The series "m" is already in this minute, so 63 further names bring it to the bound of 64 and
  // "overflow" would be the 65th.
  for (int i = 1; i < 64; ++i)
    telemetry::update_running_samples(telemetry, t0 + 60, "s" + std::to_string(i), 1.0);
  telemetry::update_running_samples(telemetry, t0 + 60, "overflow", 1.0);
  EXPECT_EQ(telemetry.current->metrics.size(), 64u);
  EXPECT_FALSE(series(telemetry, "overflow"));
  // A full minute refuses new names but goes on taking values for the series it has.
  telemetry::update_running_samples(telemetry, t0 + 61, "m", 3.0);
  EXPECT_EQ(series(telemetry, "m")->samples, 2u);
}

TEST(TelemetrySample, TakesInSnapshots) {
  telemetry::Telemetry telemetry;
  JsonValue accelerators = JsonValue::array();
  // 20 devices are offered, more than the 16 that are taken in.
  for (int i = 0; i < 20; ++i) {
    accelerators.push_back(parse(R"({"id":"gpu)" + std::to_string(i) +
                                 R"(","utilization_percent":50,"used_memory_bytes":1024,)"
                                 R"("used_shared_memory_bytes":2.5})"));
  }
  // Two entries are spoiled, one that is no object and one whose id is a number. They must be
  // skipped without losing the rest of the sample.
  accelerators[1] = "not an object";
  accelerators[2] = parse(R"({"id":7,"utilization_percent":1})");
  JsonValue sample =
      parse(R"({"sampled_at":1800000005,"cpu_usage_percent":null,"used_memory_bytes":4096})");
  sample["accelerators"] = accelerators;
  telemetry::record_resource_sample(telemetry, sample);
  EXPECT_EQ(telemetry.last_sample_at, t0 + 5);
  // A null reading creates no series, while the other values of the same sample are still folded.
  EXPECT_FALSE(series(telemetry, "cpu_percent"));
  EXPECT_EQ(series(telemetry, "system_memory_bytes")->sum, 4096.0);
  EXPECT_EQ(series(telemetry, "device.gpu0.percent")->sum, 50.0);
  EXPECT_EQ(series(telemetry, "device.gpu0.memory_bytes")->sum, 1024.0);
  EXPECT_EQ(series(telemetry, "device.gpu0.shared_memory_bytes")->sum, 2.5);
  EXPECT_FALSE(series(telemetry, "device.gpu1.percent"));
  // The bound goes by position in the list: gpu15 is the 16th entry and gpu16 the 17th. The two
  // spoiled entries use up their places, which leaves 14 devices.
  EXPECT_TRUE(series(telemetry, "device.gpu15.percent"));
  EXPECT_FALSE(series(telemetry, "device.gpu16.percent"));
  // 1 memory series + 14 devices of 3 series each.
  EXPECT_EQ(telemetry.current->metrics.size(), 1u + 14 * 3);

  // The same time again counts once.
  telemetry::record_resource_sample(telemetry, sample);
  EXPECT_EQ(series(telemetry, "system_memory_bytes")->samples, 1u);

  // The time must be a whole, non-negative number. 1800000006.0 would be later than the last
  // sample but is a floating-point number, so the whole sample is dropped and the last sample time
  // stays.
  for (const char* ignored :
       {R"({"sampled_at":1800000006.0,"used_memory_bytes":1})",
        R"({"sampled_at":-1,"used_memory_bytes":1})", R"({"used_memory_bytes":1})", "[1]"}) {
    telemetry::record_resource_sample(telemetry, parse(ignored));
    EXPECT_EQ(series(telemetry, "system_memory_bytes")->samples, 1u) << ignored;
    EXPECT_EQ(telemetry.last_sample_at, t0 + 5) << ignored;
  }
  // A later sample whose values are all refused still moves the last sample time.
  telemetry::record_resource_sample(telemetry,
                                    parse(R"({"sampled_at":1800000010,"used_memory_bytes":-5})"));
  EXPECT_EQ(telemetry.last_sample_at, t0 + 10);
}

TEST(TelemetryMinutes, EmptyMinutesAndRetention) {
  telemetry::Telemetry telemetry;
  // The first call opens the minute at t0 and the second moves on to t0 + 60 without any value
  // folded in between.
  ASSERT_TRUE(telemetry::advance_telemetry_minute(telemetry, t0));
  ASSERT_TRUE(telemetry::advance_telemetry_minute(telemetry, t0 + 60));
  EXPECT_TRUE(telemetry.points.empty());  // an empty minute is never kept

  // Values reach minute 1499, which is then in progress. Of the closed ones the newest 1439 stay,
  // minutes 60 to 1498, so the oldest starts at t0 + 60 * 60. Together with the minute in progress
  // that makes 1440, a full day.
  for (std::uint64_t m = 0; m < 1500; ++m)
    telemetry::update_running_samples(telemetry, t0 + 60 * m, "m", 1.0);
  EXPECT_EQ(telemetry.points.size(), 1439u);
  EXPECT_EQ(telemetry.points.front().at, t0 + 60 * 60);
  EXPECT_EQ(telemetry.current->at, t0 + 60 * 1499);
  // A day later only minutes within 86400 s of the time stay.
  ASSERT_TRUE(telemetry::advance_telemetry_minute(telemetry, t0 + 60 * 1499 + 86400 - 120));
  // The window now begins at minute 1497. A minute that starts exactly 86400 s back is dropped,
  // which leaves 1498 and 1499, the latter closed by this call.
  EXPECT_EQ(telemetry.points.size(), 2u);
}

// Gives each test its own folder, the path of the history file in it and short ways to load and to
// build histories.
class HistoryFile : public ::testing::Test {
 protected:
  fs::path file() const { return dir / std::string(telemetry::resource_history_file); }
  // The default time is ten minutes after t0, so histories that start at t0 are well inside the
  // retention window.
  telemetry::Telemetry load(std::uint64_t now = t0 + 600) {
    return telemetry::load_resource_history(dir.path(), now);
  }

  // A stored history whose minutes start at the given times, one series each.
  static telemetry::Stored history(const std::vector<std::uint64_t>& starts) {
    // Each minute gets times 5 and 10 seconds after its start and a sum of 30 over 2 samples with
    // maximum 20. These values are consistent, so a test can break one rule at a time.
    telemetry::Stored stored{1, {}};
    for (std::uint64_t at : starts)
      stored.points.push_back(telemetry::Minute{
          at, {{"cpu_percent", telemetry::Aggregate{30.0, 20.0, 2, at + 5, at + 10}}}});
    return stored;
  }

  TempFolder dir;
};

TEST_F(HistoryFile, WrittenCompactAndLoadedBack) {
  // The three minutes rise by 60 seconds and lie within the day before the load, so nothing is
  // trimmed and the points must come back equal.
  const telemetry::Stored stored = history({t0, t0 + 60, t0 + 120});
  ASSERT_TRUE(telemetry::save_resource_history(dir.path(), stored));
  EXPECT_TRUE(read_file(file()).starts_with(
      R"({"schema_version":1,"points":[{"at":1800000000,"metrics":{"cpu_percent":{)"));
  const telemetry::Telemetry loaded = load(t0 + 600);
  EXPECT_EQ(loaded.points, stored.points);
  EXPECT_FALSE(loaded.error);
  // The file holds closed minutes only, so a loaded history starts with no minute in progress and
  // no last sample time.
  EXPECT_FALSE(loaded.current);
  EXPECT_FALSE(loaded.last_sample_at);
  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  // The mask removes the file type bits. The owner may read and write, and nobody else has access.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The Part's one-point example, byte for byte.
  telemetry::Stored example{
      1,
      {telemetry::Minute{120, {{"cpu_percent", telemetry::Aggregate{30.0, 20.0, 2, 125, 130}}}}}};
  ASSERT_TRUE(telemetry::save_resource_history(dir.path(), example));
  EXPECT_EQ(read_file(file()), korvel::testing::golden("resource_history.compact.json"));
}

TEST_F(HistoryFile, MissingAndRefusedFiles) {
  // A missing file is the normal first start and gives an empty history without an error, unlike
  // the unreadable ones below.
  telemetry::Telemetry missing = load();
  EXPECT_TRUE(missing.points.empty());
  EXPECT_FALSE(missing.error);

  std::vector<std::string> refused;
  auto text = [](const telemetry::Stored& stored) {
    return base::json::write_json_compact(stored);
  };
  // The starts must rise strictly, so both a falling pair and the same minute twice are refused.
  telemetry::Stored falling = history({t0 + 60, t0});
  refused.push_back(text(falling));
  refused.push_back(text(history({t0, t0})));
  telemetry::Stored late = history({t0});
  // t0 + 60 is already the first second of the next minute, so it cannot be the last time of a
  // value in this one.
  late.points[0].metrics["cpu_percent"].last_at = t0 + 60;
  refused.push_back(text(late));
  telemetry::Stored empty_series = history({t0});
  empty_series.points[0].metrics["cpu_percent"].samples = 0;
  refused.push_back(text(empty_series));
  telemetry::Stored version = history({t0});
  version.schema_version = 2;
  refused.push_back(text(version));
  // A start must be a multiple of 60. The aggregate is set to times that fit this minute, so that
  // the start alone is at fault.
  telemetry::Stored unaligned = history({t0 + 1});
  unaligned.points[0].metrics["cpu_percent"] = telemetry::Aggregate{1, 1, 1, t0 + 1, t0 + 1};
  refused.push_back(text(unaligned));
  std::vector<std::uint64_t> many;
  // 1441 minutes are one more than a stored file may hold. All of them are also older than the
  // retention window at this load, so accepting the file would give no points either; the error is
  // what shows the refusal.
  for (std::uint64_t m = 0; m < 1441; ++m)
    many.push_back(t0 - 86400 * 2 + 60 * m);
  refused.push_back(text(history(many)));
  refused.push_back("{\"schema_version\":1,\"points\":[]} garbage");
  // An empty file counts as damaged, not as missing.
  refused.push_back("");
  for (std::size_t i = 0; i < refused.size(); ++i) {
    write_file(file(), refused[i]);
    const telemetry::Telemetry loaded = load();
    EXPECT_TRUE(loaded.points.empty()) << i;
    EXPECT_EQ(loaded.error, "RESOURCE_HISTORY_UNAVAILABLE") << i;
    // Loading must not delete or rewrite a file that it refuses, so its content is still there
    // afterwards.
    EXPECT_EQ(read_file(file()), refused[i]) << "the refused file stays: " << i;
  }
  fs::remove(file());
  // A directory in place of the file exists but cannot be read as one, so it must give the error
  // and not pass for a missing file.
  fs::create_directory(file());
  EXPECT_EQ(load().error, "RESOURCE_HISTORY_UNAVAILABLE");
}

TEST_F(HistoryFile, SizeLimitOnBothSides) {
  // Pad the document with white space after it to an exact size.
  const std::string document = base::json::write_json_compact(history({t0}));
  // White space after the document is valid JSON, so the size alone decides: exactly the limit
  // loads, and one byte more is refused.
  write_file(
      file(),
      document + std::string(telemetry::resource_history_limit_bytes - document.size(), ' '));
  EXPECT_EQ(load().points.size(), 1u);
  write_file(
      file(),
      document + std::string(telemetry::resource_history_limit_bytes + 1 - document.size(), ' '));
  EXPECT_EQ(load().error, "RESOURCE_HISTORY_UNAVAILABLE");

  // 1439 minutes of 64 long names are far over the limit: refused, the old file kept.
  telemetry::Stored big{1, {}};
  // 1439 * 64 series with names of at least 201 characters come to more than 18 million bytes for
  // the names alone.
  for (std::uint64_t m = 0; m < 1439; ++m) {
    telemetry::Minute minute{t0 + 60 * m, {}};
    for (int s = 0; s < 64; ++s)
      minute.metrics[std::string(200, 'a') + std::to_string(s)] =
          telemetry::Aggregate{1, 1, 1, minute.at, minute.at};
    big.points.push_back(std::move(minute));
  }
  // The file on disk is still the one padded a byte past the limit. It serves as old content here,
  // and it does not matter that it would not load.
  const std::string before = read_file(file());
  const auto saved = telemetry::save_resource_history(dir.path(), big);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().code, "RESOURCE_HISTORY_LIMIT");
  EXPECT_EQ(saved.error().status, 503);
  EXPECT_EQ(read_file(file()), before);
}

TEST_F(HistoryFile, RetentionAtLoad) {
  std::vector<std::uint64_t> starts;
  // 1440 minutes are the most that a file may hold and still load; trimming comes after that
  // check.
  for (std::uint64_t m = 0; m < 1440; ++m)
    starts.push_back(t0 + 60 * m);
  ASSERT_TRUE(telemetry::save_resource_history(dir.path(), history(starts)));
  // Loaded right after the last minute: the oldest goes for the 1439 bound.
  telemetry::Telemetry loaded = load(t0 + 60 * 1440);
  EXPECT_EQ(loaded.points.size(), 1439u);
  EXPECT_EQ(loaded.points.front().at, t0 + 60);
  // Half a day later only the younger half is within the window.
  loaded = load(t0 + 60 * 1440 + 43200);
  // The window now begins at t0 + 43200, the start of minute 720. That minute is exactly 86400 s
  // old and goes, so 721 to 1439 remain, which are 719. Trimming by age is not an error.
  EXPECT_EQ(loaded.points.size(), 719u);
  EXPECT_FALSE(loaded.error);
}

TEST(HistoryAnswer, WindowPartialMinuteAndKeys) {
  telemetry::Telemetry telemetry;
  // The minutes need not follow each other; gaps stay gaps in the answer.
  for (std::uint64_t at : {900, 960, 4980})
    telemetry.points.push_back(
        telemetry::Minute{at, {{"m", telemetry::Aggregate{3.0, 2.0, 2, at, at + 1}}}});
  telemetry.current =
      telemetry::Minute{5040, {{"m", telemetry::Aggregate{1.0, 1.0, 1, 5041, 5041}}}};
  // 5000 is less than the 86400 s of retention, so the window starts at 0 instead of wrapping
  // below zero. The minute in progress starts at 5040, after the end of the window, and is left
  // out.
  JsonValue body = telemetry::resource_history_body(telemetry, 5000);
  // The whole text is compared, which also fixes the order of the keys. Each average is 3.0 / 2 =
  // 1.5; the sum itself does not appear.
  EXPECT_EQ(base::json::write_json_compact(body),
            R"({"from":0,"to":5000,"collection_seconds":5,"aggregation_seconds":60,)"
            R"("retention_seconds":86400,"storage_limit_bytes":8388608,)"
            R"("engine_collection":"native_active_samples","error":null,"points":[)"
            R"({"at":900,"partial":false,"metrics":{"m":{"average":1.5,"maximum":2.0,)"
            R"("samples":2,"first_at":900,"last_at":901}}},)"
            R"({"at":960,"partial":false,"metrics":{"m":{"average":1.5,"maximum":2.0,)"
            R"("samples":2,"first_at":960,"last_at":961}}},)"
            R"({"at":4980,"partial":false,"metrics":{"m":{"average":1.5,"maximum":2.0,)"
            R"("samples":2,"first_at":4980,"last_at":4981}}}]})");

  // With the window from 1000 to 87400 the minute at 900 is out, 960 in; the minute in
  // progress comes last, marked partial; an empty one never shows.
  telemetry.error = "RESOURCE_HISTORY_UNAVAILABLE";
  // 87400 - 86400 = 1000. The minute at 960 runs until 1020 and so overlaps the window, while the
  // one at 900 ends at 960, before it.
  body = telemetry::resource_history_body(telemetry, 87400);
  EXPECT_EQ(body["from"], 1000u);
  EXPECT_EQ(body["error"], "RESOURCE_HISTORY_UNAVAILABLE");
  std::vector<std::uint64_t> ats;
  for (const auto& point : body["points"])
    ats.push_back(point["at"].get<std::uint64_t>());
  EXPECT_EQ(ats, (std::vector<std::uint64_t>{960, 4980, 5040}));
  EXPECT_EQ(body["points"][2]["partial"], true);
  // Once its series are gone the minute in progress is left out, and the points at 960 and 4980
  // remain.
  telemetry.current->metrics.clear();
  EXPECT_EQ(telemetry::resource_history_body(telemetry, 87400)["points"].size(), 2u);
}

TEST(HistoryAnswer, AggregateView) {
  // The average is worked out for the answer from the stored sum and count, here 1.0 / 3. With
  // zero samples there is nothing to divide by, so it becomes null while the other keys stay.
  EXPECT_EQ(base::json::write_json_compact(
                telemetry::telemetry_aggregate_json(telemetry::Aggregate{1.0, 1.0, 3, 5, 6})),
            R"({"average":0.3333333333333333,"maximum":1.0,"samples":3,"first_at":5,"last_at":6})");
  // A read aggregate of zero samples has no average.
  EXPECT_TRUE(
      telemetry::telemetry_aggregate_json(telemetry::Aggregate{1.0, 1.0, 0, 5, 6})["average"]
          .is_null());
}

}  // namespace
}  // namespace korvel::server::state

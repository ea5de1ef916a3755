// What a restart does to each kind of stored job record, and the order of the writes that
// store them.
#include "korvel/server/jobs/restart.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "korvel/server/jobs/jobs_file.hpp"
#include "korvel/testing/files.hpp"
#include "korvel/testing/record_cases.hpp"

namespace korvel::server::jobs {
namespace {

// Later than every time the records in EachStatus carry, so a completed_at equal to it can only
// come from the marking.
constexpr std::uint64_t kNow = 1'700'000'500;

// Only the status differs between calls. The start and end times, error, execution and
// result_unavailable keep their defaults, and a case that needs one sets it on its own copy.
Metadata stored(JobStatus status) {
  Metadata m;
  m.id = "0b5e1f6e-8a53-4f43-9f0e-3f6f3f0b7c11";
  m.owner = "administrator";
  m.fingerprint = std::string(64, 'f');
  m.receipt_hash = std::string(64, 'r');
  m.created_at = 1'700'000'000;
  m.status = status;
  m.model = "model-8b";
  m.engine = "engine-cpu";
  m.profile_revision = 3;
  m.priority = "interactive";
  m.kind = "inference";
  return m;
}

TEST(MarkJobAfterRestart, EachStatus) {
  struct Case {
    std::string name;
    Metadata before;
    // Each case names only what may change. The rest of `before` is compared as well, so a field
    // that the marking touches by mistake fails the case.
    std::function<void(Metadata&)> expected_change;  // applied to `before`
  };
  const auto failed_by_restart = [](Metadata& m) {
    m.status = JobStatus::failed;
    m.error = "SERVER_RESTARTED";
    m.completed_at = kNow;
  };
  Metadata running = stored(JobStatus::running);
  running.started_at = 1'700'000'100;
  running.execution = Execution{"", "model-8b", "engine-cpu", 3, 8192, "cpu", {}, 1'700'000'120};
  Metadata completed = stored(JobStatus::completed);
  completed.completed_at = 1'700'000'200;
  // Differs from `completed` only in the reason already stored, which the marking must not replace
  // with RESULT_LOST_AFTER_RESTART.
  Metadata expired = completed;
  expired.result_unavailable = "RESULT_EXPIRED";
  Metadata failed = stored(JobStatus::failed);
  failed.error = "ENGINE_START_FAILED";
  failed.completed_at = 1'700'000'300;
  Metadata cancelled = stored(JobStatus::cancelled);
  cancelled.error = "REQUEST_CANCELLED";
  cancelled.completed_at = 1'700'000'400;

  const std::vector<Case> cases = {
      {"queued", stored(JobStatus::queued), failed_by_restart},
      {"loading", stored(JobStatus::loading), failed_by_restart},
      // The start time and the execution facts stay: they tell what was under way.
      {"running", running, failed_by_restart},
      {"completed", completed,
       [](Metadata& m) { m.result_unavailable = "RESULT_LOST_AFTER_RESTART"; }},
      {"completed and expired", expired, [](Metadata&) {}},
      {"failed", failed, [](Metadata&) {}},
      {"cancelled", cancelled, [](Metadata&) {}},
  };
  for (const auto& c : cases) {
    Metadata expected = c.before;
    c.expected_change(expected);
    EXPECT_EQ(mark_job_after_restart(c.before, kNow), expected) << c.name;
  }
}

// The second call gets a clock 60 seconds later. If it marked a failed job again, completed_at
// would move from 1'700'000'500 to 1'700'000'560 and the records would differ.
TEST(MarkJobAfterRestart, IsStableWhenAppliedAgain) {
  for (const auto status : {JobStatus::queued, JobStatus::running, JobStatus::completed}) {
    const Metadata once = mark_job_after_restart(stored(status), kNow);
    EXPECT_EQ(mark_job_after_restart(once, kNow + 60), once);
  }
}

// The start reads `jobs.json` straight into its table: the same jobs, marks, drops and
// refusals as the records reader followed by jobs_from_records, for every table.
TEST(JobTableForStart, MatchesTheRecordsReaderForEveryTable) {
  // `later` is a member that stored() has no counterpart for. Its nested array and object make
  // both readers deal with a value deeper than the plain fields.
  const std::string job =
      R"({"id":"a","owner":"o","fingerprint":"f","receipt_hash":"r","created_at":1700000400,)"
      R"("status":"running","model":"m","engine":"e","profile_revision":1,)"
      R"("priority":"background","kind":"count","later":[1,{"x":null}]})";
  // created_at 5 lies 1'700'000'495 seconds before kNow but 5 seconds after a clock at 0, so the
  // two clocks below see this job at very different ages.
  const std::string old_job = R"({"id":"b","owner":"o","fingerprint":"f","receipt_hash":"r",)"
                              R"("created_at":5,"status":"completed","model":"m","engine":"e",)"
                              R"("profile_revision":1,"priority":"odd","kind":"odd"})";
  struct Case {
    std::string name;
    // Not the same as an empty text: none writes no file, while "" writes a file of zero bytes.
    std::optional<std::string> text;  // none: no file
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt},
      {"empty table", "[]"},
      {"golden table", korvel::testing::golden("jobs.input.json")},
      {"kept, marked and dropped", "[\n  " + job + ",\n  " + old_job + "\n]"},
      {"unmarked finished job", R"([{"id":"c","owner":"o","fingerprint":"f","receipt_hash":"r",)"
                                R"("created_at":1700000000,"status":"failed","error":"E",)"
                                R"("model":"m","engine":"e","profile_revision":1,)"
                                R"("priority":"interactive","kind":"inference"}])"},
      {"one bad element", "[" + job + ",{}]"},
      {"repeated field", "[" + job.substr(0, job.size() - 1) + R"(,"id":"z"}])"},
      {"trailing text", "[" + job + "] x"},
      {"cut off", "[" + job},
      {"object", "{}"},
      {"empty file", ""},
  };
  for (const std::uint64_t now : {std::uint64_t{0}, kNow}) {
    const base::ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(now))};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + " at " + std::to_string(now));
      // A new folder for each case and clock, so that "no file" can't find a table left by an
      // earlier case. Both readers then read the same folder, one after the other.
      korvel::testing::TempFolder data;
      if (c.text) korvel::testing::write_file(data / "jobs.json", *c.text);
      auto records = load_jobs_for_start(data.path(), clock);
      auto table = load_job_table_for_start(data.path(), clock);
      // Settles that both succeeded or both failed, so the checks below may read error() or the
      // value of either one.
      ASSERT_EQ(table.has_value(), records.has_value());
      if (!records) {
        EXPECT_EQ(table.error(), records.error());
        continue;
      }
      EXPECT_EQ(table->changed, records->changed);
      const JobTable expected = jobs_from_records(records->records);
      // Has to stop the test on a mismatch, because the loop indexes both tables with the same k.
      ASSERT_EQ(table->jobs.size(), expected.size());
      for (std::size_t k = 0; k < expected.size(); ++k) {
        // The table keeps kind and priority beside the metadata, so equal metadata alone would not
        // show that both paths derived them alike.
        EXPECT_EQ(table->jobs[k].metadata, expected[k].metadata);
        EXPECT_EQ(table->jobs[k].kind, expected[k].kind);
        EXPECT_EQ(table->jobs[k].priority, expected[k].priority);
      }
    }
  }
}

}  // namespace
}  // namespace korvel::server::jobs

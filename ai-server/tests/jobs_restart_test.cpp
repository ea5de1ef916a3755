// What a restart does to each kind of stored job record, and the order of the writes that
// store them.
#include "korvel/server/jobs/restart.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "korvel/server/jobs/jobs_file.hpp"
#include "korvel/testing/files.hpp"

namespace korvel::server::jobs {
namespace {

constexpr std::uint64_t kNow = 1'700'000'500;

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

TEST(MarkJobAfterRestart, IsStableWhenAppliedAgain) {
  for (const auto status : {JobStatus::queued, JobStatus::running, JobStatus::completed}) {
    const Metadata once = mark_job_after_restart(stored(status), kNow);
    EXPECT_EQ(mark_job_after_restart(once, kNow + 60), once);
  }
}

}  // namespace
}  // namespace korvel::server::jobs

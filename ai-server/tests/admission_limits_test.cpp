// Admission at its limits: the queue and per-client limits, the memory estimate, priorities
// and kinds, a failed or full-disk write taking the job back, and the table's bound.
#include "korvel/server/jobs/admission.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <functional>
#include <string>
#include <vector>

#include "admission_test_fixture.hpp"
#include "korvel/base/crypto/digest.hpp"
#include "korvel/server/jobs/jobs_file.hpp"
#include "korvel/server/jobs/memory.hpp"
#include "korvel/server/jobs/outcomes.hpp"
#include "korvel/server/jobs/views.hpp"
#include "korvel/server/targets/identity.hpp"
#include "korvel/server/targets/profile_rules.hpp"
#include "korvel/testing/files.hpp"
#include "korvel/testing/helper_program.hpp"
#include "korvel/testing/run_program.hpp"

namespace korvel::server::jobs {
namespace {

using namespace admission_tests;

class AdmissionLimits : public AdmissionTest {};

TEST_F(AdmissionLimits, QueueLimitsAtTheirEdges) {
  change([](core_state::CoreState& r) {
    r.settings.max_queue = 4;
    r.settings.max_per_client = 2;
  });
  ASSERT_TRUE(submit(chat(), key_caller("a")));
  ASSERT_TRUE(submit(chat(), key_caller("a")));
  EXPECT_EQ(submit(chat(), key_caller("a")).error(), (base::Error{"QUEUE_FULL", 429}));
  ASSERT_TRUE(submit(chat(), key_caller("b")));
  ASSERT_TRUE(submit(chat(), key_caller("c")));
  EXPECT_EQ(submit(chat(), key_caller("d")).error(), (base::Error{"QUEUE_FULL", 429}));
  // Running jobs count; finished ones do not.
  change([](core_state::CoreState&, JobTable& jobs) {
    jobs[0].metadata.status = JobStatus::running;
    jobs[1].metadata.status = JobStatus::completed;
  });
  ASSERT_TRUE(submit(chat(), key_caller("a")));
  EXPECT_EQ(submit(chat(), key_caller("a")).error(), (base::Error{"QUEUE_FULL", 429}));
  EXPECT_EQ(submit(chat(), key_caller("d")).error(), (base::Error{"QUEUE_FULL", 429}));
  EXPECT_EQ(table_size(), 5u);
}

TEST_F(AdmissionLimits, MemoryEstimateAtItsEdge) {
  ASSERT_TRUE(submit(chat()));
  std::uint64_t needed = 0;
  change([&](core_state::CoreState& r, JobTable& jobs) {
    const auto target =
        targets::resolve_execution_target(core_state::inventory(r), admission_model, std::nullopt)
            .value();
    needed = memory_estimate(jobs, job_reservation(chat().request, target));
    r.settings.max_memory_bytes = needed - 1;
  });
  EXPECT_EQ(submit(chat()).error(), (base::Error{"QUEUE_FULL", 429}));
  change([&](core_state::CoreState& r) { r.settings.max_memory_bytes = needed; });
  ASSERT_TRUE(submit(chat()));
  EXPECT_EQ(table_size(), 2u);
}

// Kept results of finished jobs make room at the memory limit, those finished longest ago
// first: one caller's history never shuts out another. Active work that does not fit is
// refused, and then nothing is released.
TEST_F(AdmissionLimits, FinishedResultsMakeRoomOldestFirst) {
  for (int k = 0; k < 3; ++k)
    ASSERT_TRUE(submit(chat(), key_caller("a")));
  const JsonValue result = JsonValue{{"answer", std::string(4096, 'x')}};
  std::uint64_t reservation = 0;
  change([&](core_state::CoreState& r, JobTable& jobs) {
    // Finished in the order 1, 0, 2: the oldest end is not the oldest job.
    const std::uint64_t now = base::unix_now(clock_);
    finish_job(jobs[1], result, now + 1);
    finish_job(jobs[0], result, now + 2);
    finish_job(jobs[2], result, now + 3);
    const auto target =
        targets::resolve_execution_target(core_state::inventory(r), admission_model, std::nullopt)
            .value();
    reservation = job_reservation(chat().request, target);
    // Room for the new job once one kept result has gone, not before.
    r.settings.max_memory_bytes = memory_estimate(jobs, reservation) - jobs[1].reserved_bytes / 2;
  });
  ASSERT_TRUE(submit(chat(), key_caller("b")));
  {
    const auto held = (*state_)->jobs.lock();
    const JobTable& jobs = held.jobs();
    ASSERT_EQ(jobs.size(), 4u);
    EXPECT_FALSE(jobs[1].result.has_value());
    EXPECT_EQ(jobs[1].metadata.result_unavailable, "RESULT_EXPIRED");
    EXPECT_TRUE(jobs[0].result.has_value());
    EXPECT_TRUE(jobs[2].result.has_value());
  }
  // What was released is on disk as expired.
  EXPECT_NE(read_file(data_ / "jobs.json").find(R"("result_unavailable": "RESULT_EXPIRED")"),
            std::string::npos);

  // Active work alone over the limit: refused, and the kept results stay.
  change([&](core_state::CoreState& r, JobTable& jobs) {
    r.settings.max_memory_bytes = active_memory_estimate(jobs, reservation) - 1;
  });
  EXPECT_EQ(submit(chat(), key_caller("c")).error(), (base::Error{"QUEUE_FULL", 429}));
  const auto held = (*state_)->jobs.lock();
  EXPECT_TRUE(held.jobs()[0].result.has_value());
  EXPECT_TRUE(held.jobs()[2].result.has_value());
}

// Finished records count in the estimate as well: at a small limit, one caller's finished jobs
// alone would fill it for their whole day. Once their kept results have gone, their records
// make room, the oldest first, as at the table's bound; active work stays, and is refused only
// when it alone does not fit.
TEST_F(AdmissionLimits, FinishedRecordsMakeRoomOldestFirst) {
  constexpr std::uint64_t limit = 33'554'432;
  constexpr std::size_t finished = 3000;  // 4 KiB each: over the 8 MiB above the base
  const JsonValue result = JsonValue{{"answer", "ok"}};
  std::uint64_t reservation = 0;
  change([&](core_state::CoreState& r, JobTable& jobs) {
    jobs.resize(finished + 1);
    for (std::size_t k = 0; k < jobs.size(); ++k) {
      Metadata& m = jobs[k].metadata;
      m.id = "job-" + std::to_string(k);
      m.owner = "key:old";
      m.created_at = fixtures::admission_start - 5000 + k;
      m.priority = "interactive";
      jobs[k].priority = JobPriority::interactive;
      m.kind = "inference";
      if (k > 0) finish_job(jobs[k], result, m.created_at + 1);
    }
    // Older than every finished record, yet active: kept.
    jobs[0].metadata.created_at = 1;
    jobs[0].metadata.status = JobStatus::queued;
    // Created later than its neighbours: among the last to go.
    jobs[1].metadata.created_at = fixtures::admission_start - 1;
    r.settings.max_memory_bytes = limit;
    r.settings.max_per_client = 64;
    const auto target =
        targets::resolve_execution_target(core_state::inventory(r), admission_model, std::nullopt)
            .value();
    reservation = job_reservation(chat().request, target);
  });
  {
    const auto held = (*state_)->jobs.lock();
    ASSERT_GT(memory_estimate(held.jobs(), reservation), limit);
  }

  // Another caller, and the same one again: both admitted.
  for (const char* caller : {"new", "old"}) {
    SCOPED_TRACE(caller);
    const auto admitted = submit(chat(), key_caller(caller));
    ASSERT_TRUE(admitted) << admitted.error().code;
    const auto held = (*state_)->jobs.lock();
    const JobTable& jobs = held.jobs();
    EXPECT_LE(memory_estimate(jobs, std::nullopt), limit);
    EXPECT_EQ(jobs.back().metadata.id, (*admitted)["id"]);
    EXPECT_NE(find_job(jobs, "job-0"), nullptr);
    EXPECT_NE(find_job(jobs, "job-1"), nullptr);
    // The oldest finished records went, and only as many as made room.
    EXPECT_EQ(find_job(jobs, "job-2"), nullptr);
    EXPECT_NE(find_job(jobs, "job-" + std::to_string(finished)), nullptr);
    EXPECT_GT(jobs.size(), finished / 2);
    std::uint64_t oldest_kept = UINT64_MAX;
    for (const Job& job : jobs)
      if (!is_active(job.metadata.status) && job.metadata.id != "job-1")
        oldest_kept = std::min(oldest_kept, job.metadata.created_at);
    for (std::size_t k = 2; k < finished; ++k) {
      const bool kept = find_job(jobs, "job-" + std::to_string(k)) != nullptr;
      ASSERT_EQ(kept, fixtures::admission_start - 5000 + k >= oldest_kept) << k;
    }
  }
  // What is stored is the table as it stands.
  EXPECT_EQ(parse_jobs_json(read_file(data_ / "jobs.json")).value().size(), table_size());

  // Active work alone over the limit: refused, and no finished record goes.
  const std::size_t before = table_size();
  change([&](core_state::CoreState& r, JobTable& jobs) {
    r.settings.max_memory_bytes = active_memory_estimate(jobs, reservation) - 1;
  });
  EXPECT_EQ(submit(chat(), key_caller("late")).error(), (base::Error{"QUEUE_FULL", 429}));
  EXPECT_EQ(table_size(), before);
}

TEST_F(AdmissionLimits, PrioritiesAndKinds) {
  struct Case {
    std::string priority;
    std::string kind;
    http::Auth caller;
    bool password;  // set: scopes decide; unset: a caller on this machine may configure
  };
  const std::vector<Case> cases = {
      {"interactive", "inference", key_caller("k"), true},
      {"background", "inference", key_caller("k"), true},
      {"interactive", "count", key_caller("k"), true},
      {"background", "test", anonymous_caller(), false},
      {"interactive", "test", key_caller("k", {"inference", "configure"}), true},
      {"background", "test", key_caller("k", {"admin"}), true},
  };
  for (const Case& c : cases) {
    change([&](core_state::CoreState& r) {
      if (c.password) {
        r.security.password_hash = "set";
      } else {
        r.security.password_hash.reset();
      }
    });
    Submission submission = chat();
    submission.priority = base::json::enum_from_spelling<JobPriority>(c.priority);
    submission.kind = base::json::enum_from_spelling<JobKind>(c.kind);
    ASSERT_TRUE(submit(submission, c.caller)) << c.priority << " " << c.kind;
  }
  auto held = (*state_)->jobs.lock();
  ASSERT_EQ(held.jobs().size(), cases.size());
  for (std::size_t k = 0; k < cases.size(); ++k) {
    EXPECT_EQ(held.jobs()[k].metadata.priority, cases[k].priority);
    EXPECT_EQ(held.jobs()[k].metadata.kind, cases[k].kind);
  }
}

TEST_F(AdmissionLimits, FailedWriteTakesTheJobBack) {
  ASSERT_TRUE(submit(chat()));
  // Answered only once stored, and then no longer waiting for its write.
  EXPECT_FALSE((*state_)->jobs.lock().jobs().back().awaiting_store);
  const std::string before = read_file(data_ / "jobs.json");
  const fs::path moved = temp_ / "jobs.saved";
  fs::rename(data_ / "jobs.json", moved);
  fs::create_directories(data_ / "jobs.json" / "in-the-way");
  EXPECT_EQ(submit(chat()).error(), (base::Error{"STORAGE_UNAVAILABLE", 500}));
  EXPECT_EQ(table_size(), 1u);
  fs::remove_all(data_ / "jobs.json");
  fs::rename(moved, data_ / "jobs.json");
  EXPECT_EQ(read_file(data_ / "jobs.json"), before);
  ASSERT_TRUE(submit(chat()));
  EXPECT_EQ(table_size(), 2u);
}

TEST(AdmissionFullDisk, AnsweredAndNothingStored) {
  TempFolder dir;
  const auto run = korvel::testing::run_program(KORVEL_SERVER_STORE_HELPER,
                                                {"admission-full-disk", dir.path().string()});
  if (run.exit_code == korvel::testing::kExitSkip) GTEST_SKIP() << run.out;
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.out, "admission: STORAGE_SPACE_EXHAUSTED 507 jobs=0 file_intact=1\n");
}

// The table's bound counts finished records kept for a day: at the bound the oldest finished
// records make room, never active ones.
TEST_F(AdmissionLimits, FullTableDropsTheOldestFinishedRecords) {
  change([](core_state::CoreState&, JobTable& jobs) {
    jobs.resize(max_table_jobs);
    for (std::size_t k = 0; k < jobs.size(); ++k) {
      Metadata& m = jobs[k].metadata;
      m.id = "job-" + std::to_string(k);
      m.owner = "key:old";
      m.created_at = fixtures::admission_start - 1000 + k % 500;
      m.status = JobStatus::completed;
      m.priority = "interactive";
      jobs[k].priority = JobPriority::interactive;
      m.kind = "inference";
    }
    // Older than any finished record, yet active: kept.
    jobs[0].metadata.status = JobStatus::queued;
    jobs[0].metadata.created_at = 1;
    jobs[1].metadata.status = JobStatus::running;
    jobs[1].metadata.created_at = 2;
    // The oldest finished ones, in table order among equals.
    jobs[700].metadata.created_at = 5;
    jobs[300].metadata.created_at = 5;
  });
  // A refusal at the bound drops nothing.
  Submission unknown = chat();
  unknown.request["model"] = "other";
  EXPECT_EQ(submit(unknown).error(), (base::Error{"MODEL_NOT_INSTALLED", 400}));
  EXPECT_EQ(table_size(), max_table_jobs);

  const auto first = submit(chat());
  ASSERT_TRUE(first) << first.error().code;
  const auto second = submit(chat());
  ASSERT_TRUE(second) << second.error().code;
  {
    auto held = (*state_)->jobs.lock();
    const JobTable& jobs = held.jobs();
    EXPECT_EQ(jobs.size(), max_table_jobs);
    EXPECT_EQ(find_job(jobs, "job-300"), nullptr);
    EXPECT_EQ(find_job(jobs, "job-700"), nullptr);
    EXPECT_NE(find_job(jobs, "job-0"), nullptr);
    EXPECT_NE(find_job(jobs, "job-1"), nullptr);
    EXPECT_EQ(jobs[jobs.size() - 2].metadata.id, (*first)["id"]);
    EXPECT_EQ(jobs.back().metadata.id, (*second)["id"]);
  }
  const auto stored = parse_jobs_json(read_file(data_ / "jobs.json")).value();
  EXPECT_EQ(stored.size(), max_table_jobs);
  EXPECT_EQ(stored.back().id, (*second)["id"]);

  // A failed write at the bound puts the record it dropped (the next oldest finished one,
  // job-500) back in its place.
  fs::remove(data_ / "jobs.json");
  fs::create_directories(data_ / "jobs.json" / "in-the-way");
  const auto ids = [&] {
    std::vector<std::string> out;
    for (const Job& job : (*state_)->jobs.lock().jobs())
      out.push_back(job.metadata.id);
    return out;
  };
  const std::vector<std::string> kept = ids();
  EXPECT_EQ(submit(chat()).error(), (base::Error{"STORAGE_UNAVAILABLE", 500}));
  EXPECT_EQ(ids(), kept);
  fs::remove_all(data_ / "jobs.json");
  ASSERT_TRUE(submit(chat()));
  EXPECT_EQ(find_job((*state_)->jobs.lock().jobs(), "job-500"), nullptr);
}

}  // namespace
}  // namespace korvel::server::jobs

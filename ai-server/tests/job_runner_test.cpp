// The job runner: the tidy pass as a table (record retention, queue time-outs, the hold
// flags, the pick), and whole runs with the stand-in engine: a completed job, a cancel, a
// request time-out during a slow start, a failed job stopping its engine, the idle unload,
// the stop while a job runs, and a table that cannot be written.
#include "korvel/server/jobs/runner.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "engine_fixture.hpp"
#include "korvel/server/jobs/admission.hpp"
#include "korvel/server/jobs/jobs_file.hpp"

namespace korvel::server::jobs {
namespace {

using base::json::JsonValue;
using fixtures::cpu_profile;
using fixtures::EngineFixture;
using fixtures::eventually;
using fixtures::InstalledOptions;
using fixtures::process_gone;
using namespace std::chrono_literals;

// A fixed time for the table cases, so an age can sit exactly on a limit or one second short of
// it. The whole runs further down take the time from the fixture's clock instead.
constexpr std::uint64_t now = 1'800'000'000;

JsonValue parse(const std::string& text) {
  return base::json::read_json_bytes<JsonValue>(text).value();
}

// A queued job needs its request to be picked: the pass fails a queued record that has none, as
// the "bare" case shows. An empty object is enough here because the table cases never run the job.
Job queued_job(std::string id, std::uint64_t created_at) {
  Job job = fixtures::job(std::move(id), "owner", "interactive", created_at);
  job.target.emplace();
  job.request = JsonValue::object();
  return job;
}

// Creation and completion share one time, so the age of the record is the same whichever of the
// two it is counted from.
Job finished_job(std::string id, std::uint64_t created_at, JobStatus status) {
  Job job = fixtures::job(std::move(id), "owner", "interactive", created_at, status);
  job.metadata.completed_at = created_at;
  return job;
}

TEST(TidyAndPick, RetentionTimeOutsHoldsAndThePick) {
  struct Case {
    const char* what;
    std::function<void(core_state::CoreState&, JobTable&)> setup;
    std::function<void(const JobTable&, const std::optional<PickedJob>&)> check;
  };
  const std::vector<Case> cases = {
      {"a finished job is kept until it is a day old",
       [](auto&, auto& jobs) {
         // The limit is inclusive: at 86399 seconds the record stays, at 86400 it goes, whatever
         // its final status. The result retention of 3600 seconds set in the loop below is long
         // past for "young" and does not remove its record.
         jobs.push_back(finished_job("young", now - 86399, JobStatus::failed));
         jobs.push_back(finished_job("old", now - 86400, JobStatus::completed));
         jobs.push_back(finished_job("gone", now - 90000, JobStatus::cancelled));
       },
       [](const auto& jobs, const auto& picked) {
         ASSERT_EQ(jobs.size(), 1u);
         EXPECT_EQ(jobs[0].metadata.id, "young");
         EXPECT_FALSE(picked);
       }},
      {"a queued job times out at its limit, never started",
       [](auto& r, auto& jobs) {
         // Replaces the 3600 seconds from the loop. With 60, the job aged 59 stays queued and the
         // one aged 60 fails, so this limit is inclusive too.
         r.settings.queue_timeout_seconds = 60;
         r.maintenance = true;  // so nothing is picked
         jobs.push_back(queued_job("waiting", now - 59));
         jobs.push_back(queued_job("late", now - 60));
         jobs.push_back(queued_job("ancient", now - 200000));  // never removed while queued
       },
       [](const auto& jobs, const auto&) {
         ASSERT_EQ(jobs.size(), 3u);
         EXPECT_EQ(jobs[0].metadata.status, JobStatus::queued);
         for (std::size_t k : {1u, 2u}) {
           const Metadata& m = jobs[k].metadata;
           EXPECT_EQ(m.status, JobStatus::failed);
           EXPECT_EQ(m.error, "QUEUE_TIMEOUT");
           // The end is the time of the pass, not creation plus the limit. "ancient" was created
           // 200000 seconds ago, yet it is still in the table after the pass that failed it.
           EXPECT_EQ(m.completed_at, now);
           EXPECT_FALSE(m.started_at);
         }
       }},
      {"maintenance holds the queue",
       [](auto& r, auto& jobs) {
         // The job is brand new and could otherwise be picked, so only the flag can explain that
         // it stays queued.
         r.maintenance = true;
         jobs.push_back(queued_job("held", now));
       },
       [](const auto& jobs, const auto& picked) {
         EXPECT_FALSE(picked);
         EXPECT_EQ(jobs[0].metadata.status, JobStatus::queued);
       }},
      {"a storage operation holds the queue",
       [](auto& r, auto& jobs) {
         r.storage_busy = true;
         jobs.push_back(queued_job("held", now));
       },
       [](const auto&, const auto& picked) { EXPECT_FALSE(picked); }},
      {"the pick makes the job loading",
       [](auto&, auto& jobs) {
         // The finished record comes first, so the pick has to pass over it and take the entry at
         // index 1.
         jobs.push_back(finished_job("done", now - 10, JobStatus::completed));
         jobs.push_back(queued_job("next", now - 1));
       },
       [](const auto& jobs, const auto& picked) {
         ASSERT_TRUE(picked);
         EXPECT_EQ(picked->id, "next");
         EXPECT_EQ(picked->kind, JobKind::inference);
         EXPECT_EQ(jobs[1].metadata.status, JobStatus::loading);
         // The start time is set with the move to loading, before any engine has answered.
         EXPECT_EQ(jobs[1].metadata.started_at, now);
       }},
      {"a queued record without its request is failed, not run",
       [](auto&, auto& jobs) { jobs.push_back(fixtures::job("bare", "owner", "interactive", now)); },
       [](const auto& jobs, const auto& picked) {
         // A record that cannot run must not stay queued, so the same pass ends it and hands
         // nothing to the runner.
         EXPECT_FALSE(picked);
         EXPECT_EQ(jobs[0].metadata.status, JobStatus::failed);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own state and table, so flags and jobs from one case cannot reach the
    // next.
    core_state::CoreState records;
    TableState table;
    // These defaults are set before the case's setup, which may then override them.
    records.settings.queue_timeout_seconds = 3600;
    records.settings.result_retention_seconds = 3600;
    c.setup(records, table.table);
    // The access object is a temporary that ends with this statement; the check afterwards reads
    // the table directly.
    const Pass pass = tidy_and_pick(TableAccess(table), records, now);
    c.check(table.table, pass.picked);
  }
}

// A data directory with the stand-in installed, the runner running on the fixture's context.
class Runner : public ::testing::Test {
 protected:
  // The limits are wide so that none fires by accident; a test that needs one lowers it before
  // start(). An idle time-out of 0 means the engine is kept without limit.
  explicit Runner(JsonValue knobs = JsonValue::object()) : f(options(std::move(knobs))) {
    auto records = f.state->records.lock();
    records->settings.queue_timeout_seconds = 3600;
    records->settings.request_timeout_seconds = 600;
    records->settings.result_retention_seconds = 3600;
    records->settings.idle_timeout_seconds = 0;
  }
  // Runs before the members are destroyed, so the runner has ended while the state it uses still
  // exists. This also covers a test that returns early at a failed ASSERT.
  ~Runner() override { stop(); }

  // Static because the constructor calls it to build the fixture, before any member exists.
  static InstalledOptions options(JsonValue knobs) {
    InstalledOptions out;
    out.profile = cpu_profile("standin-engine", 4096);
    out.knobs = std::move(knobs);
    return out;
  }

  // Kept apart from the constructor so that a test can first change settings, fill the table or
  // replace the jobs file.
  void start() { runner_ = f.spawn(job_runner_task(f.state.job_queue(), f.state.engines())); }
  void stop() {
    // get() leaves the future invalid, so a second call returns here. The destructor can therefore
    // follow a test that has already stopped the runner or called get() itself.
    if (!runner_.valid()) return;
    f.state->shutdown.cancel();
    runner_.get();
  }

  // The text goes into the JSON as it is, without escaping, so pass plain words without quotes or
  // backslashes.
  std::string submit(const std::string& text = "Hello", bool stream = false) {
    Submission submission;
    submission.request = parse(
        R"({"model":"standin-model","messages":[{"role":"user","content":")" + text + R"("}]})");
    if (stream) submission.request["stream"] = true;
    auto accepted = submit_inference_now(f.state->jobs, http::Auth{"key:k1", {"inference"}, false, true},
                                         {}, std::move(submission));
    EXPECT_TRUE(accepted) << accepted.error().code;
    f.state->jobs.runner_signal().notify();
    return (*accepted)["id"].get<std::string>();
  }

  // The metadata is copied before the temporary lock is released at the end of the statement. The
  // id must be in the table, since the result of find_job is dereferenced unchecked.
  Metadata record(const std::string& id) {
    return find_job(f.state->jobs.lock().jobs(), id)->metadata;
  }
  // True for completed, failed and cancelled alike, so tests check the status separately after
  // waiting.
  bool ended(const std::string& id) { return !is_active(record(id).status); }
  // Empty means either that no engine is loaded or that the slot is held at this moment. It never
  // waits for the slot, so callers poll it, or read the pid from the engine's log while a job
  // runs.
  std::optional<pid_t> engine_pid() {
    auto held = f.state->engines.slot.try_lock();
    if (!held || !(*held)->process) return std::nullopt;
    return (*held)->process->pid();
  }
  // Reads the file on disk rather than the table in memory, which shows what was really persisted.
  std::vector<Metadata> stored_jobs() {
    return parse_jobs_json(korvel::testing::read_file(f.state.data_directory() / "jobs.json"))
        .value();
  }

  // Declared before the future, so it is built first and destroyed last.
  EngineFixture f;
  std::future<void> runner_;
};

TEST_F(Runner, RunsAJobToItsResultAndKeepsTheEngine) {
  start();
  const std::string id = submit("Hello");
  ASSERT_TRUE(eventually([&] { return ended(id); }));
  const Metadata m = record(id);
  EXPECT_EQ(m.status, JobStatus::completed);
  EXPECT_TRUE(m.started_at);
  EXPECT_TRUE(m.execution);
  {
    auto held = f.state->jobs.lock();
    const Job* job = find_job(held.jobs(), id);
    ASSERT_TRUE(job->result);
    EXPECT_NE(job->result->dump().find("Echo: Hello"), std::string::npos);
    // The request is dropped from the job once it has ended.
    EXPECT_FALSE(job->request);
  }
  // Stored as it ended, and the engine stays for the next job (no idle limit).
  ASSERT_TRUE(eventually([&] { return engine_pid().has_value(); }));
  const auto pid = *engine_pid();
  const std::string second = submit("Again");
  ASSERT_TRUE(eventually([&] { return ended(second); }));
  EXPECT_EQ(record(second).status, JobStatus::completed);
  ASSERT_TRUE(eventually([&] { return engine_pid().has_value(); }));
  // The same pid after the second job shows that the engine was reused, not started again.
  EXPECT_EQ(*engine_pid(), pid);
  const auto stored = stored_jobs();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].status, JobStatus::completed);
}

class SlowRunner : public Runner {
 protected:
  // The delay on each token keeps an answer going long enough for a test to act in the middle of
  // it.
  SlowRunner() : Runner(parse(R"({"token_delay_ms": 200})")) {}
};

TEST_F(SlowRunner, ACancelEndsTheRunningJobAndStopsTheEngine) {
  start();
  const std::string id = submit("one two three four five six seven eight nine ten", true);
  // The first event shows that the engine is already answering, so the cancel hits a running job
  // and not one still queued or loading.
  ASSERT_TRUE(eventually([&] {
    auto held = f.state->jobs.lock();
    return !find_job(held.jobs(), id)->events.empty();
  }));
  const std::string queued = submit("next");
  {
    const auto held = f.state->jobs.lock();
    cancel_job(held, *find_job(held.jobs(), id), base::unix_now(f.state->clock));
  }
  ASSERT_TRUE(eventually([&] { return ended(id); }));
  const Metadata m = record(id);
  EXPECT_EQ(m.status, JobStatus::cancelled);
  EXPECT_EQ(m.error, "REQUEST_CANCELLED");
  // The queued job then runs on a fresh engine.
  ASSERT_TRUE(eventually([&] { return ended(queued); }, 30s));
  EXPECT_EQ(record(queued).status, JobStatus::completed);
  // Every engine start logs its arguments once: one entry for the cancelled job's engine and one
  // for the engine that replaced it.
  EXPECT_EQ(f.logged("argv").size(), 2u);
}

TEST_F(SlowRunner, TheStopFailsTheRunningAndQueuedJobsAndLeavesNoEngine) {
  start();
  const std::string running = submit("one two three four five six seven eight", true);
  const std::string queued = submit("later");
  ASSERT_TRUE(eventually([&] { return record(running).status == JobStatus::running; }));
  // The running record reaches the disk while the engine answers.
  ASSERT_TRUE(eventually([&] {
    const auto stored = stored_jobs();
    return stored.size() == 2 && stored[0].status == JobStatus::running && stored[0].execution;
  }));
  // The engine's pid from its own log: the runner holds the slot.
  std::optional<pid_t> pid;
  // The loop keeps the last entry, which is the engine started most recently.
  for (const auto& entry : f.logged("argv"))
    pid = entry["pid"].get<pid_t>();
  ASSERT_TRUE(pid);
  // Returns only when the runner has ended, so the checks below read final states and need no
  // polling, apart from the process itself.
  stop();
  for (const auto& id : {running, queued}) {
    EXPECT_EQ(record(id).status, JobStatus::failed);
    EXPECT_EQ(record(id).error, "SERVER_STOPPING");
  }
  EXPECT_EQ(stored_jobs()[1].error, "SERVER_STOPPING");
  EXPECT_FALSE(engine_pid());
  EXPECT_TRUE(eventually([&] { return process_gone(*pid); }));
}

// A job picked while its admission was still writing it runs like any other once stored;
// when the write fails, admission takes it out again and the runner drops the run at once
// and stops the engine it was generating on.
TEST_F(SlowRunner, AWithdrawnAdmissionEndsItsRun) {
  start();
  // Puts the job into the table by hand instead of through admission, so the test decides when the
  // store succeeds or fails.
  const auto place = [&](const std::string& id) {
    Job job = queued_job(id, base::unix_now(f.state->clock));
    job.target = f.target(cpu_profile("standin-engine", 4096));
    job.request = parse(
        R"({"model":"standin-model","stream":true,"messages":[{"role":"user","content":"one two three four five six"}]})");
    job.awaiting_store = true;
    // The lock is a temporary and is free again before the runner is notified.
    f.state->jobs.lock().jobs().push_back(std::move(job));
    f.state->jobs.runner_signal().notify();
  };
  // Events while awaiting_store is still set show that the run does not wait for the write before
  // it starts generating.
  const auto generating = [&](const std::string& id) {
    return eventually([&] {
      auto held = f.state->jobs.lock();
      const Job* job = find_job(held.jobs(), id);
      return job != nullptr && !job->events.empty();
    });
  };

  place("stored");
  ASSERT_TRUE(generating("stored"));
  {
    auto held = f.state->jobs.lock();
    Job* job = find_job(held.jobs(), "stored");
    // Plays the successful write: the flag changes under the lock, then the announcement tells
    // whoever waits on the job to look again.
    job->awaiting_store = false;
    job->control.announce();
  }
  ASSERT_TRUE(eventually([&] { return ended("stored"); }, 30s));
  EXPECT_EQ(record("stored").status, JobStatus::completed);

  place("withdrawn");
  ASSERT_TRUE(generating("withdrawn"));
  std::optional<pid_t> pid;
  for (const auto& entry : f.logged("argv"))
    pid = entry["pid"].get<pid_t>();
  ASSERT_TRUE(pid);
  {
    auto held = f.state->jobs.lock();
    auto& jobs = held.jobs();
    const auto it =
        std::ranges::find_if(jobs, [](const Job& j) { return j.metadata.id == "withdrawn"; });
    // Both announcements come before the erase, which destroys the job and invalidates the
    // iterator. The lock covers all three steps, so whoever takes it next finds the job gone.
    it->control.announce();
    announce_job_change(*it);
    jobs.erase(it);
  }
  // A run that went on to its end would keep the engine (no idle limit here).
  EXPECT_TRUE(eventually([&] { return process_gone(*pid); }));
  EXPECT_EQ(find_job(f.state->jobs.lock().jobs(), "withdrawn"), nullptr);
}

class SlowStartRunner : public Runner {
 protected:
  // The engine needs five seconds to load, well beyond the one second the test allows for the
  // request.
  SlowStartRunner() : Runner(parse(R"({"load_ms": 5000})")) {}
};

TEST_F(SlowStartRunner, ARequestTimeOutCountsTheEngineStart) {
  f.state->records.lock()->settings.request_timeout_seconds = 1;
  start();
  const std::string id = submit();
  ASSERT_TRUE(eventually([&] { return ended(id); }));
  EXPECT_EQ(record(id).status, JobStatus::failed);
  // The limit runs out after one second of a five-second load. If it were counted only from a
  // ready engine, this short job could complete.
  EXPECT_EQ(record(id).error, "REQUEST_TIMEOUT");
  EXPECT_TRUE(eventually([&] { return !engine_pid().has_value(); }));
}

class FailingRunner : public Runner {
 protected:
  // The error is set for streamed answers only, so the same engine settings fail the first job,
  // which streams, and let the second, which does not, complete.
  FailingRunner() : Runner(parse(R"({"stream": {"error_after": 1}})")) {}
};

TEST_F(FailingRunner, AFailedJobStopsItsEngineAndTheNextStartsAnother) {
  start();
  const std::string failed = submit("one two three", true);
  ASSERT_TRUE(eventually([&] { return ended(failed); }));
  EXPECT_EQ(record(failed).status, JobStatus::failed);
  EXPECT_EQ(record(failed).error, "ENGINE_STREAM_FAILED");
  const std::string next = submit("whole");
  ASSERT_TRUE(eventually([&] { return ended(next); }));
  EXPECT_EQ(record(next).status, JobStatus::completed);
  EXPECT_EQ(f.logged("argv").size(), 2u);
}

TEST_F(Runner, AnIdleEngineIsUnloaded) {
  f.state->records.lock()->settings.idle_timeout_seconds = 1;
  start();
  const std::string id = submit();
  ASSERT_TRUE(eventually([&] { return ended(id); }));
  EXPECT_EQ(record(id).status, JobStatus::completed);
  std::optional<pid_t> pid;
  for (const auto& entry : f.logged("argv"))
    pid = entry["pid"].get<pid_t>();
  ASSERT_TRUE(pid);
  // Unused for a second, unloaded at the next idle pass (every 2 s at most).
  EXPECT_TRUE(eventually([&] { return !engine_pid().has_value() && process_gone(*pid); }));
}

TEST_F(Runner, AnUnwritableTableStopsTheServer) {
  const auto file = f.state.data_directory() / "jobs.json";
  // A directory with an entry in it takes the place of the file, so the table can neither be
  // written there nor renamed over it.
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  std::filesystem::create_directory(file / "keep");
  // A job past its queue limit: the runner's first pass fails it and writes the table.
  {
    auto held = f.state->jobs.lock_for_change();
    // Created 7200 seconds ago against a limit of 3600, so the first pass has a change to store.
    held.jobs().push_back(queued_job("late", base::unix_now(f.state->clock) - 7200));
    held.changed();
  }
  ::testing::internal::CaptureStderr();
  start();
  const bool stopped = eventually([&] { return f.state->shutdown.is_cancelled(); });
  // Without this, get() would block forever if the runner had not stopped the server by itself.
  if (!stopped) f.state->shutdown.cancel();
  // Waits for the runner to end before the captured output is read, so nothing it prints is
  // missed.
  runner_.get();
  const std::string printed = ::testing::internal::GetCapturedStderr();
  // Asserted only after the capture has ended, so a failure here does not leave stderr captured.
  ASSERT_TRUE(stopped);
  EXPECT_NE(printed.find("JOB_PERSIST_FAILED"), std::string::npos);
}

}  // namespace
}  // namespace korvel::server::jobs

// The job table's own rules: the pick order over time, how jobs end, the result-memory
// limit, the expiry of results, the memory figures, and the failing of queued jobs before an
// update (with its write of `jobs.json`).
#include <gtest/gtest.h>

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "korvel/base/clock.hpp"
#include "korvel/server/jobs/jobs_file.hpp"
#include "korvel/server/jobs/memory.hpp"
#include "korvel/server/jobs/outcomes.hpp"
#include "korvel/server/jobs/scheduling.hpp"
#include "korvel/testing/files.hpp"
#include "server_fixtures.hpp"

namespace korvel::server::jobs {
namespace {

namespace fs = std::filesystem;
using base::json::JsonValue;
using korvel::testing::read_file;
using korvel::testing::TempFolder;
using std::chrono::seconds;

// Wraps the text as a JSON string. Its size in the memory figures is therefore 72 bytes plus the
// text's length, so "ab" counts as 74 in the sums below.
StoredEvent event(const char* text) {
  return StoredEvent(JsonValue(text));
}

// A fixed second for creation times. Ages and completions are written as offsets from it, so no
// result depends on the machine's clock.
constexpr std::uint64_t kStart = 1'800'000'000;

using fixtures::job;

// Picks until the queue is empty, starting each picked job as the runner would; each pick
// happens `step` later than the one before. Returns the ids in pick order.
std::vector<std::string> drain(JobTable& table, base::ManualClock& clock,
                               std::chrono::seconds step = seconds(0)) {
  // One scheduler state serves the whole run, because the interactive streak and the ring of
  // owners carry over from pick to pick.
  SchedulerState scheduler;
  std::vector<std::string> picked;
  // The time is read anew for each pick, so a job's age grows by `step` between picks. With a step
  // of zero every pick sees the same moment.
  while (auto index = select_next_job(scheduler, table, base::unix_now(clock))) {
    // The job must leave the queued state before the next pick. Left queued, it would stay a
    // candidate and the loop would not end.
    table[*index].metadata.status = JobStatus::loading;
    picked.push_back(table[*index].metadata.id);
    clock.advance(step);
  }
  return picked;
}

// All jobs have one owner and one creation time, so neither turns nor aging can affect the order.
// b1 stands first in the table but waits until the streak reaches four. Its pick resets the
// streak, so i5 and i6 follow, and b2 comes last because no interactive job is left, not because a
// streak of four was reached.
TEST(SelectNextJob, OneBackgroundPickAfterFourInteractiveOnes) {
  base::ManualClock clock{std::chrono::system_clock::time_point(seconds(kStart))};
  JobTable table;
  table.push_back(job("b1", "key:a", "background", kStart));
  for (int k = 1; k <= 6; ++k)
    table.push_back(job("i" + std::to_string(k), "key:a", "interactive", kStart));
  table.push_back(job("b2", "key:a", "background", kStart));
  EXPECT_EQ(drain(table, clock),
            (std::vector<std::string>{"i1", "i2", "i3", "i4", "b1", "i5", "i6", "b2"}));
}

// The table order is a1, b1, a2, and the turns give the same order. The second half is where they
// differ: three jobs of key:a stand before the one of key:b, yet b1 is picked second.
TEST(SelectNextJob, OwnersTakeTurnsWithinAClass) {
  base::ManualClock clock{std::chrono::system_clock::time_point(seconds(kStart))};
  JobTable table;
  table.push_back(job("a1", "key:a", "interactive", kStart));
  table.push_back(job("b1", "key:b", "interactive", kStart));
  table.push_back(job("a2", "key:a", "interactive", kStart));
  EXPECT_EQ(drain(table, clock), (std::vector<std::string>{"a1", "b1", "a2"}));

  // A busy owner does not starve the others, and one arriving later joins the ring's end.
  table.clear();
  for (const char* id : {"a1", "a2", "a3"})
    table.push_back(job(id, "key:a", "interactive", kStart));
  table.push_back(job("b1", "key:b", "interactive", kStart));
  // The loop is written out here instead of calling `drain`, because a job has to be added between
  // two picks while the same scheduler state lives on.
  SchedulerState scheduler;
  std::vector<std::string> picked;
  // Two rounds take a1 and b1, so both owners are in the ring and key:a is next when the third
  // owner appears.
  for (int round = 0; round < 2; ++round) {
    const auto index = select_next_job(scheduler, table, kStart).value();
    table[index].metadata.status = JobStatus::running;
    picked.push_back(table[index].metadata.id);
  }
  // The new owner goes behind key:a, which gets a2 first. Then c1 is picked, as key:b has nothing
  // queued, and a3 closes the round.
  table.push_back(job("c1", "ip:10.0.0.9", "interactive", kStart));
  while (auto index = select_next_job(scheduler, table, kStart)) {
    table[*index].metadata.status = JobStatus::running;
    picked.push_back(table[*index].metadata.id);
  }
  EXPECT_EQ(picked, (std::vector<std::string>{"a1", "b1", "a2", "c1", "a3"}));
}

// The limit is inclusive: at 30 seconds of waiting the background job goes first, at 29 it still
// yields to the interactive one.
TEST(SelectNextJob, ThirtySecondsOfWaitingPullTheOldestClassForward) {
  struct Case {
    std::uint64_t waited;  // by the background job when the interactive one arrives
    std::vector<std::string> order;
  };
  for (const Case& c :
       {Case{30, {"bg", "int"}}, Case{29, {"int", "bg"}}, Case{31, {"bg", "int"}}}) {
    // Each case needs its own clock, since the wait is made by moving it forward.
    base::ManualClock clock{std::chrono::system_clock::time_point(seconds(kStart))};
    JobTable table;
    table.push_back(job("bg", "key:a", "background", kStart));
    clock.advance(seconds(c.waited));
    // The interactive job is created at the advanced time and has waited zero seconds, so only the
    // background job can have aged.
    table.push_back(job("int", "key:b", "interactive", base::unix_now(clock)));
    EXPECT_EQ(drain(table, clock), c.order) << c.waited;
  }

  // The background turn after four interactive picks comes before the aging rule.
  for (const std::uint32_t streak : {3u, 4u}) {
    JobTable table;
    table.push_back(job("i-old", "key:a", "interactive", kStart));
    // Created one second after the interactive job, so by age alone i-old would win in both rounds
    // of this loop.
    table.push_back(job("bg", "key:b", "background", kStart + 1));
    SchedulerState scheduler;
    scheduler.interactive_streak = streak;
    // At this time the jobs have waited 60 and 59 seconds, both past the thirty. A streak of 3
    // lets aging pick i-old and rises to 4; a streak of 4 gives the turn to bg and falls to 0.
    const auto index = select_next_job(scheduler, table, kStart + 60).value();
    EXPECT_EQ(table[index].metadata.id, streak == 4 ? "bg" : "i-old");
    EXPECT_EQ(scheduler.interactive_streak, streak == 4 ? 0u : 4u);
  }
}

TEST(SelectNextJob, NothingToPick) {
  SchedulerState scheduler;
  // The ring may still name an owner that has no job in the table. Such a leftover must neither
  // yield a pick nor hinder the later one for key:b.
  scheduler.owners = {"key:gone"};
  JobTable table;
  EXPECT_EQ(select_next_job(scheduler, table, kStart), std::nullopt);
  table.push_back(job("done", "key:a", "interactive", kStart, JobStatus::completed));
  table.push_back(job("run", "key:a", "interactive", kStart, JobStatus::running));
  // Only queued jobs are candidates; a completed and a running one leave nothing to pick.
  EXPECT_EQ(select_next_job(scheduler, table, kStart), std::nullopt);
  table.push_back(job("i", "key:b", "interactive", kStart + 100));
  // The answer is the position in the whole table, here 2 behind the two jobs that are not queued,
  // and not a position among the queued ones.
  EXPECT_EQ(select_next_job(scheduler, table, kStart + 100), 2u);
}

// The error code alone decides between cancelled and failed, and it is compared exactly: all three
// cases carry 409, and the lower-case spelling counts as a failure.
TEST(FinishJob, ErrorsAndResults) {
  struct Case {
    std::string code;
    JobStatus status;
  };
  for (const Case& c : {Case{"REQUEST_CANCELLED", JobStatus::cancelled},
                        Case{"ENGINE_START_FAILED", JobStatus::failed},
                        Case{"request_cancelled", JobStatus::failed}}) {
    Job j = job("j", "key:a", "interactive", kStart, JobStatus::running);
    j.metadata.started_at = kStart + 1;
    // The request, an event and a reservation are filled in so that the checks below can see them
    // released.
    j.request = JsonValue::object();
    j.events = {event("chunk")};
    j.reserved_bytes = 500;
    finish_job(j, base::fail(c.code, 409), kStart + 9);
    EXPECT_EQ(j.metadata.status, c.status) << c.code;
    EXPECT_EQ(j.metadata.error, c.code);
    EXPECT_EQ(j.metadata.completed_at, kStart + 9);
    EXPECT_EQ(j.metadata.started_at, kStart + 1);
    // One check covers three members: it fails if any of them is still set.
    EXPECT_FALSE(j.request || j.result || j.target);
    EXPECT_TRUE(j.events.empty());
    EXPECT_EQ(j.reserved_bytes, 0u);
  }

  // A job failed while still queued keeps a null start.
  Job queued = job("q", "key:a", "interactive", kStart);
  // finish_job stamps the completion but does not invent a start, so the record shows that the job
  // never ran.
  finish_job(queued, base::fail("SERVER_UPDATING", 503), kStart);
  EXPECT_EQ(queued.metadata.started_at, std::nullopt);

  Job done = job("d", "key:a", "interactive", kStart, JobStatus::running);
  done.events = {event("ab"), event("cde")};
  finish_job(done, JsonValue("result"), kStart + 2);
  EXPECT_EQ(done.metadata.status, JobStatus::completed);
  EXPECT_EQ(done.metadata.error, std::nullopt);
  EXPECT_EQ(done.result, JsonValue("result"));
  // A success keeps the events next to the result, while an error drops them.
  EXPECT_EQ(done.events.size(), 2u);
  // The reservation is replaced by the size of what is kept: 78 for "result", 74 for "ab" and 75
  // for "cde", 227 in all.
  EXPECT_EQ(done.reserved_bytes, (72u + 6) + (72 + 2) + (72 + 3));
}

// The limit is tested on its exact edge. The first result fits to the byte, the second is one byte
// too large for its limit.
TEST(RecordJobOutcome, ResultMemoryLimit) {
  TableState state;
  JobTable& jobs = state.table;
  const TableAccess table(state);
  jobs.push_back(job("a", "key:a", "interactive", kStart, JobStatus::running));
  jobs.push_back(job("b", "key:a", "interactive", kStart, JobStatus::running));
  const JsonValue result(std::string(1000, 'x'));
  // Base 24 MiB, two jobs of 4096, the result of 1072 bytes, nothing active reserved.
  const std::uint64_t needed = 24 * 1024 * 1024 + 2 * 4096 + 1072;

  // An estimate equal to the limit is still accepted. Job b counts with its 4096 bytes although it
  // has no result yet.
  EXPECT_TRUE(record_job_outcome(table, "a", result, kStart, needed));
  EXPECT_EQ(jobs[0].metadata.status, JobStatus::completed);
  EXPECT_EQ(jobs[0].reserved_bytes, 1072u);
  EXPECT_EQ(memory_estimate(jobs, std::nullopt), needed);

  // With both results the estimate would be `needed` + 1072, and the limit is one byte below that.
  // The result is dropped and the job ends as failed, holding no memory.
  record_job_outcome(table, "b", result, kStart, needed + 1071);
  EXPECT_EQ(jobs[1].metadata.status, JobStatus::failed);
  EXPECT_EQ(jobs[1].metadata.error, "RESULT_MEMORY_LIMIT");
  EXPECT_FALSE(jobs[1].result);
  EXPECT_EQ(jobs[1].reserved_bytes, 0u);

  // A failure is recorded even above the limit; an unknown id changes nothing.
  jobs.push_back(job("c", "key:a", "interactive", kStart, JobStatus::loading));
  // A limit of one byte would refuse any result, but an error stores none and so must always be
  // recordable.
  record_job_outcome(table, "c", base::fail("ENGINE_START_FAILED", 503), kStart, 1);
  EXPECT_EQ(jobs[2].metadata.error, "ENGINE_START_FAILED");
  const auto before = jobs.size();
  EXPECT_FALSE(record_job_outcome(table, "nobody", result, kStart, 1));
  EXPECT_EQ(jobs.size(), before);
  EXPECT_EQ(jobs[0].metadata.status, JobStatus::completed);
  // Every outcome was numbered for the table's next write.
  EXPECT_EQ(state.changes, 4u);
}

// With a retention of 100 and now at kStart + 100, "fresh" has age 0 and stays, while "old" has
// age 100 and expires: reaching the retention is enough.
TEST(ExpireResults, AtTheRetention) {
  JobTable table;
  table.push_back(job("fresh", "o", "interactive", kStart, JobStatus::running));
  table.push_back(job("old", "o", "interactive", kStart, JobStatus::running));
  table.push_back(job("lost", "o", "interactive", kStart, JobStatus::completed));
  table[2].metadata.completed_at = kStart;
  table[2].metadata.result_unavailable = "RESULT_LOST_AFTER_RESTART";
  finish_job(table[0], JsonValue(1), kStart + 100);
  finish_job(table[1], JsonValue(2), kStart);
  table[1].events = {event("e")};

  expire_results(table, kStart + 100, 100);
  EXPECT_TRUE(table[0].result);
  EXPECT_EQ(table[0].metadata.result_unavailable, std::nullopt);
  EXPECT_FALSE(table[1].result);
  EXPECT_TRUE(table[1].events.empty());
  EXPECT_EQ(table[1].reserved_bytes, 0u);
  // Expiry takes the result, the events and their memory, but the job remains completed. Only the
  // reason tells that its result is gone.
  EXPECT_EQ(table[1].metadata.status, JobStatus::completed);
  EXPECT_EQ(table[1].metadata.result_unavailable, "RESULT_EXPIRED");
  // This job is just as old as the expired one, yet a reason already recorded is not overwritten.
  EXPECT_EQ(table[2].metadata.result_unavailable, "RESULT_LOST_AFTER_RESTART");

  // Retention 0 expires at once, also a completion stamped in the future.
  table[0].metadata.completed_at = kStart + 500;
  expire_results(table, kStart + 100, 0);
  EXPECT_EQ(table[0].metadata.result_unavailable, "RESULT_EXPIRED");
}

// Every value costs 72 bytes, a string adds its length, and an object member adds 64 plus its
// key's length. The example comes to 703 bytes.
TEST(Memory, ValueSizesAndTheEstimate) {
  const JsonValue value =
      base::json::read_json_bytes<JsonValue>(R"({"ab":[1,"xyz",null],"c":{"d":true}})").value();
  // object 72; "ab" 2+64 + array (72 + 72 + 72+3 + 72); "c" 1+64 + object (72 + "d" 1+64 + 72)
  EXPECT_EQ(value_size(value), 72u + (2 + 64) + (72 + 72 + 75 + 72) + (1 + 64) + (72 + 65 + 72));
  EXPECT_EQ(value_size(JsonValue("")), 72u);
  EXPECT_EQ(value_size(JsonValue::array()), 72u);

  JobTable table;
  table.push_back(job("done", "o", "interactive", kStart, JobStatus::completed));
  // A completed job's bytes count once. They are left out of the fourfold extra, which follows the
  // largest reservation among the active jobs.
  table.back().reserved_bytes = 10'000;
  table.push_back(job("queued", "o", "interactive", kStart));
  table.back().reserved_bytes = 300;
  const std::uint64_t base = 24 * 1024 * 1024;
  EXPECT_EQ(memory_estimate({}, std::nullopt), base);
  EXPECT_EQ(memory_estimate(table, std::nullopt), 10'300 + 2 * 4096 + base + 4 * 300);
  // The second argument is a job about to be added. It brings its 500 bytes and its own 4096, and
  // as 500 exceeds the queued 300 it also sets the fourfold part: the largest counts, not the sum.
  EXPECT_EQ(memory_estimate(table, 500), 10'800 + 3 * 4096 + base + 4 * 500);
  // Positions of jobs to be counted as gone. Without job 0, 300 + 100 bytes and two jobs remain,
  // and the fourfold part stays at 300.
  const std::size_t leaving[] = {0};
  EXPECT_EQ(memory_estimate(table, 100, leaving), 400 + 2 * 4096 + base + 4 * 300);
  // The sum would pass the top of 64 bits. It must stop at the maximum, since a wrapped, small
  // figure would slip under a memory limit.
  table.back().reserved_bytes = UINT64_MAX - 5;
  EXPECT_EQ(memory_estimate(table, 500), UINT64_MAX);
}

// Runs one coroutine to its end on a context of its own.
template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  // The future carries the coroutine's result, or its exception, out of the context.
  auto done = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  // Returns once the context has no work left, so the future is ready when it is read on the next
  // line.
  io.run();
  return done.get();
}

TEST(FailQueuedJobsForUpdate, FailsOnlyQueuedJobsAndWritesTheFile) {
  TempFolder temp;
  JobTable table;
  table.push_back(job("queued", "o", "interactive", kStart));
  table.push_back(job("running", "o", "interactive", kStart, JobStatus::running));
  table.push_back(job("queued-too", "o", "background", kStart));
  // Seven seconds after creation, so that the completion stamp can be told apart from the creation
  // time.
  const base::ManualClock clock{std::chrono::system_clock::time_point(seconds(kStart + 7))};
  const auto state = fixtures::make_state(temp.path(), {}, clock, {"localhost", "127.0.0.1", "::1"},
                                          std::move(table));

  ASSERT_TRUE(run(fail_queued_jobs_for_update(state->jobs)));
  {
    // The lock lives only in this block, because the later steps take the table's lock again.
    auto held = state->jobs.lock();
    for (const std::size_t k : {0u, 2u}) {
      EXPECT_EQ(held.jobs()[k].metadata.status, JobStatus::failed);
      EXPECT_EQ(held.jobs()[k].metadata.error, "SERVER_UPDATING");
      EXPECT_EQ(held.jobs()[k].metadata.completed_at, kStart + 7);
    }
    EXPECT_EQ(held.jobs()[1].metadata.status, JobStatus::running);
  }
  // The file is read back through the parser, which shows that the change reached the disk and
  // that the whole table was written, the running job included.
  const auto stored = parse_jobs_json(read_file(temp / "jobs.json")).value();
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0].error, "SERVER_UPDATING");
  EXPECT_EQ(stored[1].status, JobStatus::running);

  // A failed write is answered; memory keeps the change for the next write.
  state->jobs.lock().jobs().push_back(job("late", "o", "interactive", kStart));
  fs::remove(temp / "jobs.json");
  // A directory with content now stands where the file belongs, so writing `jobs.json` must fail.
  fs::create_directories(temp / "jobs.json" / "in-the-way");
  EXPECT_EQ(run(fail_queued_jobs_for_update(state->jobs)).error(),
            (base::Error{"STORAGE_UNAVAILABLE", 500}));
  // The late job is at index 3. It is failed in memory even though the call answered with an
  // error.
  EXPECT_EQ(state->jobs.lock().jobs()[3].metadata.status, JobStatus::failed);
}

}  // namespace
}  // namespace korvel::server::jobs

// The job table: every admitted job in admission order (`JobTable` of `Job`), with what a
// job holds only in memory beside its stored record, and the pick-order state kept beside
// the table (`SchedulerState`). Both live in the shared records behind the main lock; every
// function here expects its caller to hold that lock and does no I/O. Jobs are found by a
// linear scan from the newest end: the table is bounded (`max_table_jobs`), so every scan is,
// and the jobs in use are the newest.
//
// Each job carries a change signal: whoever changes what a follower of the job sees (its
// stored record or its events) announces it, under the main lock, after the change, so that
// streams and waiting answers wake at once instead of at their next poll.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "korvel/base/async/change_signal.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/jobs/metadata.hpp"
#include "korvel/server/jobs/reply_shaping.hpp"
#include "korvel/server/targets/execution_target.hpp"
#include "korvel/server/targets/interface.hpp"

namespace korvel::server::jobs {

// The most jobs the table holds, whatever their state.
inline constexpr std::size_t max_table_jobs = 20000;

// One streamed chunk, immutable once stored: every follower of the job takes the same one
// under the lock without copying it, and writes it out outside the lock. Its size by the
// memory estimate is counted once, when it is made, not by every reader.
//
// An event that a reply shaping made keeps its value, which its own stream reads. A chat
// chunk is only ever written out, so it keeps its compact text alone, written once when it is
// stored (its value goes into the job's result instead of being copied there).
class StoredEvent {
 public:
  explicit StoredEvent(base::json::JsonValue value);
  // A chunk kept as `text` (write_json_compact of its value) whose value had `size`.
  static StoredEvent written(std::string text, std::uint64_t size);

  bool has_value() const { return entry_->has_value; }
  // The value; only for an event made with it.
  const base::json::JsonValue& operator*() const { return entry_->value; }
  const base::json::JsonValue* operator->() const { return &entry_->value; }
  // The compact text of the value.
  std::string compact_text() const;
  // The same text, shared: for a chunk kept as text, the stored text itself, however many
  // streams send it.
  std::shared_ptr<const std::string> shared_text() const;
  // value_size (memory.hpp) of the chunk.
  std::uint64_t size() const { return entry_->size; }

 private:
  struct Entry {
    base::json::JsonValue value;
    std::string text;  // without a value
    std::uint64_t size = 0;
    bool has_value = false;
  };
  StoredEvent() = default;
  std::shared_ptr<const Entry> entry_;
};

struct Job {
  Metadata metadata;
  // What admission gave it, kept in memory until it finishes; none after a restart.
  std::optional<targets::ExecutionTarget> target;
  std::optional<base::json::JsonValue> request;  // the normalised chat request
  // How the request came in and what its answer becomes; typed from the route's edge on
  // (the record spells kind and priority).
  JobKind kind = JobKind::inference;
  JobPriority priority = JobPriority::interactive;
  targets::Interface interface;
  std::shared_ptr<const ReplyShaping> shaping;  // none: the engine's chat answer as it is
  std::vector<StoredEvent> events;              // chunks streamed so far, in order
  std::optional<base::json::JsonValue> result;  // until it expires or memory forces it out
  // The result written out once, made by its first reader and shared by every answer that
  // sends it; kept and dropped with the result.
  std::shared_ptr<const std::string> result_text;
  std::uint64_t reserved_bytes = 0;  // what the memory estimate counts for it
  bool cancel_requested = false;
  // Admitted, but the first write of `jobs.json` that holds it has not landed yet, and no
  // client has learnt of it. The runner may run it meanwhile (its tokens reach no client
  // before the answer, which waits for the write); should the write fail, admission takes
  // the job out of the table again and the runner drops the run.
  bool awaiting_store = false;
  // The executor of the request that submitted the job, when it came through one: the
  // engine's answer is read there, beside the stream that most likely relays it, so a piece
  // passes from the engine to its client without waking another thread.
  std::optional<boost::asio::any_io_executor> submitter;
  base::ChangeSignal changes;  // shared by copies of the entry
  // Told when the job is asked to stop and when its admission's write has settled: what the
  // runner of the job waits on, apart from the many wake-ups of its events.
  base::ChangeSignal control;
  // The change (queue.hpp) that ended the job: its end is answered once that is on disk.
  std::uint64_t final_change = 0;
  // The record's stored form, kept between writes of the table: rewritten only when
  // `revision` (one more at each change of the record, see JobQueue) has moved past it.
  std::uint64_t revision = 0;
  std::optional<std::uint64_t> stored_revision;
  std::shared_ptr<const std::string> stored_text;  // shared with a write under way
};

using JobTable = std::vector<Job>;

// The fairness state of the pick order; never stored.
struct SchedulerState {
  std::deque<std::string> owners;  // the ring of owners with queued jobs, in turn order
  std::uint32_t interactive_streak = 0;
};

// The job whose id equals `id` byte for byte, or null. Ids are unique in the table.
Job* find_job(JobTable& jobs, std::string_view id);
const Job* find_job(const JobTable& jobs, std::string_view id);

// Whether some job is loading or running, that is holds the engine.
bool engine_busy(const JobTable& jobs);

// Tells the job's followers that its record or its events changed.
void announce_job_change(Job& job);
// Appends one streamed chunk to the job's events and tells its followers.
void append_job_event(Job& job, base::json::JsonValue event);

// Jobs rebuilt from their stored records, as at start-up: no target, request, result or
// events, nothing reserved.
JobTable jobs_from_records(std::vector<Metadata> records);

}  // namespace korvel::server::jobs

// Following one job from a route: reading it under the main lock, then waiting until it
// changes or a polling period has passed, whichever comes first (`JobFollower`); looking at it
// batch by batch for a stream (`JobStreamSource`, the base of every job-following event
// stream); and answering once it has ended (`answer_once_ended`, with the table of the codes
// each waiting route answers). The period keeps the routes' polling as the upper bound; the
// job's change signal (announced by whoever appends its events, changes its record or ends
// it) wakes a follower at once.
//
// A follower or a stream source belongs to one request or stream and is used by its one task;
// it shares the job queue, so it may outlive the request's handler.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "korvel/base/async/change_signal.hpp"
#include "korvel/base/error.hpp"
#include "korvel/base/http/event_stream.hpp"
#include "korvel/base/http/message.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/jobs/queue.hpp"

namespace korvel::server::jobs {

// The most bytes of events (by the memory estimate) one look takes, the size of one write of
// a stream: a follower far behind, or one whose reader does not read, never copies more.
inline constexpr std::uint64_t follow_batch_bytes = 65536;

class JobFollower {
 public:
  JobFollower(std::shared_ptr<JobQueue> queue, std::string id)
      : queue_(std::move(queue)), id_(std::move(id)) {}

  const std::string& id() const { return id_; }
  JobQueue& queue() const { return *queue_; }

  // Calls `read` with the job (null when the table holds no job with this id) under the main
  // lock and returns what it returns; remembers how far the job's changes had come, so that a
  // change made after this read ends the next wait at once.
  template <class F>
  auto read(F&& read_job) {
    const auto held = queue_->lock();
    const Job* job = find_job(held.jobs(), id_);
    if (job != nullptr) {
      changes_ = job->changes;
      seen_ = changes_.version();
    }
    return std::forward<F>(read_job)(job);
  }

  // Completes once the job has changed since the last read, or after `period`. May be
  // cancelled at any point without consequence.
  boost::asio::awaitable<void> wait(std::chrono::steady_clock::duration period) const;
  // As `wait`, but gives up at `due` on `clock` when that comes before the period ends: true
  // for a change or the period's end, false for `due`.
  boost::asio::awaitable<bool> wait(std::chrono::steady_clock::duration period,
                                    const base::Clock& clock,
                                    std::chrono::steady_clock::time_point due) const;

 private:
  std::shared_ptr<JobQueue> queue_;
  std::string id_;
  base::ChangeSignal changes_;  // the job's, once a read found it
  std::uint64_t seen_ = 0;
};

// What one look at a followed job found since the look before.
struct JobLook {
  bool found = false;               // false once the job has left the table
  bool record_changed = false;      // since the last look (always at the first look)
  std::vector<StoredEvent> events;  // the next events, at most one batch
  bool more = false;                // events wait beyond this batch
  // The job has ended, every event was taken and its end is on disk (a stream ends only once
  // the write of the job's end has landed, as a waiting answer does).
  bool ended = false;
  std::optional<base::json::JsonValue> result;  // with `ended`, the kept result
};

// How a job-following stream takes its events: how many one look takes at most (besides the
// byte bound), and whether a look that left some behind is followed at once (`at_once`) or,
// like any other, after a change or the period (`paced`, the Responses stream's contract),
// and whether its end needs the result.
struct StreamPace {
  std::chrono::steady_clock::duration period;
  std::size_t most_events = static_cast<std::size_t>(-1);
  enum class Backlog { at_once, paced } backlog = Backlog::at_once;
  // Whether the last look copies the job's result (for streams that answer from it): a
  // stream that does not would copy a large result under the lock for nothing.
  bool with_result = false;
};

// An event stream that follows one job: each round takes one look (one lock, at most one
// batch of events) and lets the stream's `frame` turn it into frames; the next round comes
// once the job changes or the period has passed, or at once when events were left over and
// the pace allows it.
class JobStreamSource : public base::http::EventSource {
 public:
  JobStreamSource(std::shared_ptr<JobQueue> queue, std::string id, std::uint64_t from,
                  StreamPace pace);

  Poll poll() final;
  boost::asio::awaitable<bool> wait_until(const base::Clock& clock,
                                          std::chrono::steady_clock::time_point due) final;
  std::uint64_t waiting_bytes() const final { return pending_bytes_; }

 protected:
  // The frames of one look, appended to `out`; true once the stream is to end after them.
  virtual bool frame(JobLook& look, std::deque<base::http::ServerEvent>& out) = 0;
  // Called once when the stream has sent its last frame.
  virtual void finished() {}
  const std::string& job_id() const { return follower_.id(); }
  // The job's record as of the last look that found it.
  const Metadata& record() const { return record_; }

 private:
  JobLook look();

  JobFollower follower_;
  StreamPace pace_;
  std::uint64_t position_;
  std::uint64_t seen_revision_ = 0;
  bool has_record_ = false;
  Metadata record_;
  std::deque<base::http::ServerEvent> pending_;
  std::uint64_t pending_bytes_ = 0;  // of the frames in `pending_`
  bool round_done_ = false;
  bool ended_ = false;
  bool finished_ = false;
  std::optional<std::uint64_t> ending_;  // the end's change, still on its way to the disk
};

// The routes that wait for a job and answer from its end, and the answers their contracts fix
// when the job did not leave a result for them:
//   route             job left the table       job failed                   result gone
//   chat_completion   "UNKNOWN_JOB" 503        its code, 503                its reason or
//                                                                           "RESULT_EXPIRED", 410
//   response          "UNKNOWN_JOB" 503        its code, 400 for the        "RESULT_UNAVAILABLE"
//   503
//                                              request's own faults, else 503
//   input_tokens      "RESULT_UNAVAILABLE" 503 as for response              "RESULT_UNAVAILABLE"
//   503
enum class WaitingRoute { chat_completion, response, input_tokens };
// The error a waiting route answers for a job that ended without a result for it (`job` null:
// it left the table).
base::Error ended_job_error(WaitingRoute route, const Job* job);
// A finished job's error code as a Responses answer: 400 for the request's own faults
// ("INVALID_IMAGE", "CONTEXT_EXCEEDED", "COUNT_UNQUALIFIED", "AMBIGUOUS_IMAGE_MARKER",
// "CAPABILITY_UNAVAILABLE", "UNSUPPORTED_IMAGE_COUNT", "ENGINE_REQUEST_REJECTED",
// "UNSUPPORTED_IMAGE_DETAIL", compared exactly), 503 for every other code.
base::Error job_error_to_api_error(std::string_view code);

// Waits for the job to end and for its end to be on disk, then answers `answer(result)` from
// its kept result, or the error of `ended_job_error` (or the storage error of the write).
// Looks at the job whenever it changes, at most `period` apart.
boost::asio::awaitable<base::Result<base::http::Response>> answer_once_ended(
    std::shared_ptr<JobQueue> queue, std::string id, WaitingRoute route,
    std::chrono::steady_clock::duration period,
    std::function<base::Result<base::http::Response>(const base::json::JsonValue& result)> answer);

}  // namespace korvel::server::jobs

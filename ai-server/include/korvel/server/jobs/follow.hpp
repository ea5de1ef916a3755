// Following one job from a route: reading it under the main lock, then waiting until it
// changes or a polling period has passed, whichever comes first. The period keeps the routes'
// polling as the upper bound; the job's change signal (announced by whoever appends its
// events, changes its status or ends it) wakes a follower at once.
//
// A `JobFollower` belongs to one request or stream and is used by its one task; it holds a
// clone of the state, so it may outlive the request's handler.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "korvel/base/async/change_signal.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/jobs/job_table.hpp"
#include "korvel/server/state/app_state.hpp"

namespace korvel::server::jobs {

class JobFollower {
 public:
  JobFollower(state::AppState state, std::string id)
      : state_(std::move(state)), id_(std::move(id)) {}

  const std::string& id() const { return id_; }

  // Calls `read` with the job (null when the table holds no job with this id) under the main
  // lock and returns what it returns; remembers how far the job's changes had come, so that
  // a change made after this read ends the next wait at once.
  template <class F>
  auto read(F&& read_job) {
    auto records = state_->records.lock();
    const Job* job = find_job(records->jobs, id_);
    if (job != nullptr) {
      changes_ = job->changes;
      seen_ = changes_.version();
    }
    return std::forward<F>(read_job)(job);
  }

  // Completes once the job has changed since the last read, or after `period`. May be
  // cancelled at any point without consequence.
  boost::asio::awaitable<void> wait(std::chrono::steady_clock::duration period) const;

 private:
  state::AppState state_;
  std::string id_;
  base::ChangeSignal changes_;  // the job's, once a read found it
  std::uint64_t seen_ = 0;
};

// A job's record and its events from position `from` on (none when `from` is at or past
// the end), as a follower copies them under the lock.
struct JobProgress {
  Metadata metadata;
  std::vector<base::json::JsonValue> events;
};
JobProgress job_progress(const Job& job, std::uint64_t from);
// The followed job's progress from `from` on, read through the follower; none once the job
// has left the table.
std::optional<JobProgress> read_progress(JobFollower& follower, std::uint64_t from);

// What one look at a followed job found since the look before.
struct JobNews {
  bool found = false;               // false once the job has left the table
  bool record_changed = false;      // the record differs from the last look's (always at the first)
  std::vector<std::string> events;  // the events not read before, each as compact JSON
};

// Reads a followed job look by look, for a stream: each look takes, under one lock, the
// events appended since the last look (written out at once rather than copied as values)
// and copies the record only when it changed. Used by the one task of its stream.
class JobReader {
 public:
  // Events are read from position `from` on (none until the job holds more than that).
  JobReader(state::AppState state, std::string id, std::uint64_t from)
      : follower_(std::move(state), std::move(id)), position_(from) {}

  JobNews read();
  // The record as of the last look that found the job.
  const Metadata& record() const { return record_; }
  // As `JobFollower::wait`.
  boost::asio::awaitable<void> wait(std::chrono::steady_clock::duration period) const {
    return follower_.wait(period);
  }

 private:
  JobFollower follower_;
  std::uint64_t position_;
  Metadata record_;
  bool has_record_ = false;
};

}  // namespace korvel::server::jobs

#include "korvel/server/jobs/follow.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace korvel::server::jobs {

using namespace boost::asio::experimental::awaitable_operators;

boost::asio::awaitable<void> JobFollower::wait(std::chrono::steady_clock::duration period) const {
  // A change that came while the last read's results were written out needs no timer: the
  // busy stream reads again at once.
  if (changes_.version() != seen_) co_return;
  co_await (changes_.wait_past(seen_) || state_->clock.wait_for(period));
}

JobProgress job_progress(const Job& job, std::uint64_t from) {
  JobProgress progress{job.metadata, {}};
  if (from < job.events.size()) {
    progress.events.assign(job.events.begin() + static_cast<std::ptrdiff_t>(from),
                           job.events.end());
  }
  return progress;
}

std::optional<JobProgress> read_progress(JobFollower& follower, std::uint64_t from) {
  return follower.read([from](const Job* job) {
    return job == nullptr ? std::nullopt : std::optional(job_progress(*job, from));
  });
}

JobNews JobReader::read() {
  return follower_.read([this](const Job* job) {
    JobNews news;
    if (job == nullptr) return news;
    news.found = true;
    if (!has_record_ || job->metadata != record_) {
      record_ = job->metadata;
      has_record_ = true;
      news.record_changed = true;
    }
    if (position_ < job->events.size()) {
      news.events.reserve(job->events.size() - position_);
      for (auto it = job->events.begin() + static_cast<std::ptrdiff_t>(position_);
           it != job->events.end(); ++it)
        news.events.push_back(base::json::write_json_compact(*it));
      position_ = job->events.size();
    }
    return news;
  });
}

}  // namespace korvel::server::jobs

#include "korvel/server/jobs/follow.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace korvel::server::jobs {

using namespace boost::asio::experimental::awaitable_operators;

boost::asio::awaitable<void> JobFollower::wait(std::chrono::steady_clock::duration period) const {
  co_await (changes_.wait_past(seen_) || state_->clock.sleep_for(period));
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

}  // namespace korvel::server::jobs

/*
 * Follows a job for a response, either as a stream of events or as one answer given once the job
 * has ended. Both ways copy what they need from the job in a short read, then sleep until a change
 * or the end of a period. For a stream, poll() takes one look, has frame() turn it into events and
 * hands these out singly, while wait_until() opens the next round. The ending of a job still in
 * the table is held back until the queue has stored its final change.
 */
#include "korvel/server/jobs/follow.hpp"

#include <algorithm>
#include <array>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "korvel/base/saturating.hpp"
#include "korvel/server/jobs/memory.hpp"

namespace korvel::server::jobs {

using namespace boost::asio::experimental::awaitable_operators;
using base::json::JsonValue;

boost::asio::awaitable<void> JobFollower::wait(std::chrono::steady_clock::duration period) const {
  // A change that came while the last read's results were written out needs no timer: the
  // busy stream reads again at once.
  if (changes_.version() != seen_) co_return;
  const base::Clock& clock = queue_->clock();
  (void)co_await changes_.wait_past_until(seen_, clock, clock.monotonic_now() + period);
}

// True means look at the job again, false that the caller's due time came first. With a period of
// 1 s and due in 3 s, a quiet job gives true after 1 s; with a period of 5 s it gives false after
// 3 s.
boost::asio::awaitable<bool> JobFollower::wait(std::chrono::steady_clock::duration period,
                                               const base::Clock& clock,
                                               std::chrono::steady_clock::time_point due) const {
  if (changes_.version() != seen_) co_return true;
  const base::Clock& own = queue_->clock();
  if (&own != &clock) {
    // Two clocks cannot share one deadline.
    auto woken = co_await (wait(period) || clock.wait_until(due));
    co_return woken.index() == 0;
  }
  const auto period_end = own.monotonic_now() + period;
  const bool changed = co_await changes_.wait_past_until(seen_, own, std::min(period_end, due));
  co_return changed || period_end < due;
}

namespace {

// A shared text is the job's own, counted in the job table's memory, not once per follower.
std::uint64_t event_bytes(const base::http::ServerEvent& event) {
  return event.event.capacity() + event.id.capacity() + event.data.capacity();
}

}  // namespace

JobStreamSource::JobStreamSource(std::shared_ptr<JobQueue> queue, std::string id,
                                 std::uint64_t from, StreamPace pace)
    : follower_(std::move(queue), std::move(id)), pace_(pace), position_(from) {}

JobLook JobStreamSource::look() {
  return follower_.read([this](const Job* job) {
    JobLook look;
    if (job == nullptr) return look;
    look.found = true;
    // has_record_ makes the first look report a record whatever its revision is.
    if (!has_record_ || job->revision != seen_revision_) {
      record_ = job->metadata;
      look.record_changed = true;
      seen_revision_ = job->revision;
      has_record_ = true;
    }
    const std::size_t stored = job->events.size();
    std::uint64_t bytes = 0;
    // The byte limit is tested before an event is added, so one event larger than the whole batch
    // still goes out and the stream cannot stall on it.
    while (position_ < stored && bytes < follow_batch_bytes &&
           look.events.size() < pace_.most_events) {
      const StoredEvent& event = job->events[static_cast<std::size_t>(position_)];
      bytes = base::saturating_add(bytes, event.size());
      look.events.push_back(event);
      ++position_;
    }
    look.more = position_ < stored;
    look.ended = !is_active(job->metadata.status) && !look.more;
    // The events of this look still go out; only the end is withheld, and ending_ tells
    // wait_until() which change to wait for.
    if (look.ended && !follower_.queue().is_stored(job->final_change)) {
      look.ended = false;
      ending_ = job->final_change;
    }
    if (look.ended && pace_.with_result) look.result = job->result;
    return look;
  });
}

JobStreamSource::Poll JobStreamSource::poll() {
  if (pending_.empty() && !ended_ && !round_done_) {
    JobLook found = look();
    const bool more = found.more;
    ended_ = frame(found, pending_);
    pending_bytes_ = 0;
    for (const auto& event : pending_)
      pending_bytes_ += event_bytes(event);
    // The next round waits for a change or the period, unless events were left over and
    // the pace lets them follow at once.
    round_done_ = !ended_ && (!more || pace_.backlog == StreamPace::Backlog::paced);
  }
  // Events framed together with the end are handed out before the stream reports that it is
  // finished.
  if (pending_.empty()) {
    if (!ended_) return Poll::later();
    if (!finished_) {
      finished_ = true;
      finished();
    }
    return Poll::finished();
  }
  base::http::ServerEvent next = std::move(pending_.front());
  pending_.pop_front();
  // The minimum keeps the unsigned count from wrapping below zero.
  pending_bytes_ -= std::min(pending_bytes_, event_bytes(next));
  return Poll::ready(std::move(next));
}

boost::asio::awaitable<bool> JobStreamSource::wait_until(
    const base::Clock& clock, std::chrono::steady_clock::time_point due) {
  if (ending_) {
    // A failed write stops the server; the stream ends with it. Rare: once per stream.
    auto stored = co_await (follower_.queue().stored(*ending_) || clock.wait_until(due));
    // Due came first: ending_ stays set, so the next call takes up the same wait.
    if (stored.index() != 0) co_return false;
    ending_.reset();
  } else {
    const bool woken = co_await follower_.wait(pace_.period, clock, due);
    if (!woken) co_return false;
  }
  // A closed round reopens only here; until then poll() answers "later" once its pending events
  // are gone.
  round_done_ = false;
  co_return true;
}

// Codes outside the list, unknown ones included, become 503.
base::Error job_error_to_api_error(std::string_view code) {
  static constexpr std::array<std::string_view, 8> request_faults = {
      "INVALID_IMAGE",           "CONTEXT_EXCEEDED",        "COUNT_UNQUALIFIED",
      "AMBIGUOUS_IMAGE_MARKER",  "CAPABILITY_UNAVAILABLE",  "UNSUPPORTED_IMAGE_COUNT",
      "ENGINE_REQUEST_REJECTED", "UNSUPPORTED_IMAGE_DETAIL"};
  const bool request_fault = std::ranges::find(request_faults, code) != request_faults.end();
  return base::Error{std::string(code), static_cast<std::uint16_t>(request_fault ? 400 : 503)};
}

// Expects a job that is gone or no longer active. A recorded error outranks a missing result, and
// the route picks the status: "CONTEXT_EXCEEDED" is 503 for chat but 400 elsewhere.
base::Error ended_job_error(WaitingRoute route, const Job* job) {
  const bool chat = route == WaitingRoute::chat_completion;
  if (job == nullptr) {
    return route == WaitingRoute::input_tokens ? base::Error{"RESULT_UNAVAILABLE", 503}
                                               : base::Error{"UNKNOWN_JOB", 503};
  }
  const Metadata& record = job->metadata;
  if (record.error)
    return chat ? base::Error{*record.error, 503} : job_error_to_api_error(*record.error);
  if (chat) return base::Error{record.result_unavailable.value_or("RESULT_EXPIRED"), 410};
  return base::Error{"RESULT_UNAVAILABLE", 503};
}

boost::asio::awaitable<base::Result<base::http::Response>> answer_once_ended(
    std::shared_ptr<JobQueue> queue, std::string id, WaitingRoute route,
    std::chrono::steady_clock::duration period,
    std::function<base::Result<base::http::Response>(const JsonValue& result)> answer) {
  JobFollower follower(std::move(queue), std::move(id));
  for (;;) {
    // What the job left, copied under the lock; the answer is made outside it.
    std::uint64_t ending = 0;
    // An empty optional means the job is still active; otherwise it holds the result or the error
    // to answer with.
    std::optional<base::Result<JsonValue>> ended =
        follower.read([route, &ending](const Job* job) -> std::optional<base::Result<JsonValue>> {
          if (job != nullptr && is_active(job->metadata.status)) return std::nullopt;
          if (job != nullptr) ending = job->final_change;
          if (job != nullptr && !job->metadata.error && job->result) return *job->result;
          return std::unexpected(ended_job_error(route, job));
        });
    if (ended) {
      // Errors wait for the store as well as results, so neither is reported ahead of it.
      KORVEL_CO_CHECK(co_await follower.queue().stored(ending));
      if (!*ended) co_return std::unexpected(std::move(*ended).error());
      co_return answer(**ended);
    }
    co_await follower.wait(period);
  }
}

}  // namespace korvel::server::jobs

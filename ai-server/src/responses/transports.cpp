/*
 * Counts the open transports of each response job and cancels a job when its last transport goes
 * away. Opening submits the job and adds one to its count in the shared registry; a
 * ResponseTransport then stands for that one count. It is given back once, through
 * cancel_job_on_disconnect, release_response_transport or the destructor, and all three go through
 * release(). The registry lock is taken before the job table's lock, and new code must keep that
 * order to avoid a deadlock.
 */
#include "korvel/server/responses/transports.hpp"

#include <numeric>
#include <utility>

#include <boost/asio/post.hpp>

#include "korvel/base/blocking.hpp"
#include "korvel/base/clock.hpp"
#include "korvel/server/jobs/admission.hpp"
#include "korvel/server/jobs/outcomes.hpp"

namespace korvel::server::responses {

struct TransportAccess {
  static ResponseTransport make(std::shared_ptr<ResponsesApi> api, std::string id) {
    return ResponseTransport(std::move(api), std::move(id));
  }
  // Empties the transport and hands over what it held. A null `api_` marks an empty one, so a
  // second take gives nothing and the same count cannot be released twice.
  static std::optional<std::pair<std::shared_ptr<ResponsesApi>, std::string>> take(
      ResponseTransport& t) {
    if (!t.api_) return std::nullopt;
    return std::make_pair(std::exchange(t.api_, nullptr), std::move(t.id_));
  }
};

namespace {

using Registry = std::map<std::string, std::uint64_t, std::less<>>;

// The 64-bit start value sets the type of the whole sum.
std::uint64_t total(const Registry& registry) {
  return std::accumulate(registry.begin(), registry.end(), std::uint64_t{0},
                         [](std::uint64_t sum, const auto& entry) { return sum + entry.second; });
}

// Counts one transport less; when it was the last on a job still under way, cancels the job.
// The change to wait for, if any.
std::optional<std::uint64_t> release(ResponsesApi& api, const std::string& id) {
  // Held to the end, so no new transport can be opened on this job between the count reaching zero
  // and the cancellation.
  auto registry = api.transports.lock();
  const auto entry = registry->find(id);
  if (entry == registry->end()) return std::nullopt;
  // With two transports on a job, the first release takes the count from 2 to 1 and stops here;
  // the second reaches 0 and goes on to cancel.
  if (--entry->second > 0) return std::nullopt;
  registry->erase(entry);
  std::optional<std::uint64_t> change;
  {
    const auto held = api.jobs.lock();
    jobs::Job* job = jobs::find_job(held.jobs(), id);
    // A job that is gone or already finished needs no cancelling, and there is then no change to
    // wait for.
    if (job == nullptr || !jobs::is_active(job->metadata.status)) return std::nullopt;
    change = jobs::cancel_job(held, *job, base::unix_now(api.clock));
  }
  // Sent after the inner block has let go of the job table, so a woken runner does not have to
  // wait for this thread to release it.
  api.jobs.runner_signal().notify();
  return change;
}

}  // namespace

ResponseTransport::ResponseTransport(std::shared_ptr<ResponsesApi> api, std::string id)
    : api_(std::move(api)), id_(std::move(id)) {}

ResponseTransport::ResponseTransport(ResponseTransport&& other) noexcept
    : api_(std::exchange(other.api_, nullptr)), id_(std::move(other.id_)) {}

ResponseTransport& ResponseTransport::operator=(ResponseTransport&& other) noexcept {
  if (this != &other) {
    // Takes over the current hold, and its destructor releases that at the end of this block.
    // Overwriting `api_` directly would leave the old count in the registry for good.
    ResponseTransport dropped(std::move(*this));
    api_ = std::exchange(other.api_, nullptr);
    id_ = std::move(other.id_);
  }
  return *this;
}

ResponseTransport::~ResponseTransport() {
  auto held = TransportAccess::take(*this);
  // Moved-from and already released transports end here, so they post no work.
  if (!held) return;
  // Dropped by a holder that could not wait (a connection gone, a shutdown): the release may
  // wait for the job table's write, which is blocking work.
  boost::asio::post(base::blocking_pool(), [dropped = std::move(*held)] {
    try {
      // Not reported to the holder, who has gone; a failed write stops the server.
      if (const auto change = release(*dropped.first, dropped.second))
        (void)dropped.first->jobs.stored_now(*change);
    } catch (...) {
    }
  });
}

base::Result<OpenedTransport> open_response_transport_now(std::shared_ptr<ResponsesApi> api,
                                                          const http::Auth& caller,
                                                          const boost::beast::http::fields& headers,
                                                          jobs::Submission submission) {
  // Kept locked through the submission, so the total checked below cannot be passed by another
  // opening running at the same time.
  auto registry = api->transports.lock();
  if (total(*registry) >= max_open_transports) return base::fail("RESPONSE_TRANSPORT_LIMIT", 429);
  base::json::JsonValue answer =
      KORVEL_TRY(jobs::submit_inference_now(api->jobs, caller, headers, std::move(submission)));
  const base::json::JsonValue* id = base::json::find_member(answer, "id");
  if (id == nullptr || !id->is_string()) return base::fail("UNKNOWN_JOB", 503);
  std::string job_id = id->get<std::string>();
  // Creates the entry at 0 for a job not yet counted. More than one transport can share a job when
  // the submission answers with an id already in the registry.
  std::uint64_t& on_job = (*registry)[job_id];
  if (on_job >= max_transports_per_job) return base::fail("RESPONSE_TRANSPORT_LIMIT", 429);
  ++on_job;
  return OpenedTransport{std::move(answer), TransportAccess::make(std::move(api), std::move(job_id))};
}

boost::asio::awaitable<base::Result<OpenedTransport>> open_response_transport(
    std::shared_ptr<ResponsesApi> api, const http::Auth& caller,
    const boost::beast::http::fields& headers, jobs::Submission submission) {
  // Capturing by reference works because this coroutine's frame lives until the awaited work is
  // done. `caller` and `headers` are references themselves, so the code awaiting this must keep
  // them alive.
  co_return co_await base::run_blocking(base::blocking_pool(), [&] {
    return open_response_transport_now(std::move(api), caller, headers, std::move(submission));
  });
}

// Blocks the calling thread while the change is stored. Despite the name, the job goes on if
// another transport is still open on it.
void cancel_job_on_disconnect(ResponseTransport transport) {
  if (auto held = TransportAccess::take(transport)) {
    if (const auto change = release(*held->first, held->second))
      (void)held->first->jobs.stored_now(*change);
  }
}

// The awaiting counterpart of cancel_job_on_disconnect: it suspends for the write instead of
// blocking. Taking the hold first leaves the parameter empty, so its destructor posts nothing.
boost::asio::awaitable<void> release_response_transport(ResponseTransport transport) {
  auto held = TransportAccess::take(transport);
  if (!held) co_return;
  if (const auto change = release(*held->first, held->second))
    (void)co_await held->first->jobs.stored(*change);
}

std::uint64_t open_transports(ResponsesApi& api, std::string_view id) {
  auto registry = api.transports.lock();
  const auto entry = registry->find(id);
  // A job without an entry has no open transports, as release() erases an entry when it reaches
  // zero.
  return entry == registry->end() ? 0 : entry->second;
}

std::uint64_t open_transports(ResponsesApi& api) {
  return total(*api.transports.lock());
}

}  // namespace korvel::server::responses

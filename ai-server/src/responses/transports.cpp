#include "korvel/server/responses/transports.hpp"

#include <numeric>
#include <utility>

#include <boost/asio/post.hpp>

#include "korvel/base/blocking.hpp"
#include "korvel/base/clock.hpp"
#include "korvel/server/jobs/admission.hpp"
#include "korvel/server/jobs/jobs_file.hpp"
#include "korvel/server/jobs/outcomes.hpp"

namespace korvel::server::responses {

struct TransportAccess {
  static ResponseTransport make(state::AppState state, std::string id) {
    return ResponseTransport(std::move(state), std::move(id));
  }
  static std::optional<std::pair<state::AppState, std::string>> take(ResponseTransport& t) {
    if (!t.state_) return std::nullopt;
    auto out = std::make_pair(std::move(*t.state_), std::move(t.id_));
    t.state_.reset();
    return out;
  }
};

namespace {

using Registry = std::map<std::string, std::uint64_t, std::less<>>;

std::uint64_t total(const Registry& registry) {
  return std::accumulate(registry.begin(), registry.end(), std::uint64_t{0},
                         [](std::uint64_t sum, const auto& entry) { return sum + entry.second; });
}

void release(const state::AppState& state, const std::string& id) {
  auto registry = state->response_transports.lock();
  const auto entry = registry->find(id);
  if (entry == registry->end()) return;
  if (--entry->second > 0) return;
  registry->erase(entry);
  bool cancelled = false;
  {
    auto records = state->records.lock();
    jobs::Job* job = jobs::find_job(records->jobs, id);
    if (job == nullptr || !jobs::is_active(job->metadata.status)) return;
    jobs::cancel_job(*job, base::unix_now(state->clock));
    // Not reported to the holder, who has gone: an unstored outcome stops the server, as
    // the job runner does.
    if (!jobs::write_jobs(state.data_directory(), records->jobs)) state->shutdown.cancel();
    cancelled = true;
  }
  if (cancelled) state->job_signal.notify();
}

}  // namespace

ResponseTransport::ResponseTransport(state::AppState state, std::string id)
    : state_(std::move(state)), id_(std::move(id)) {}

ResponseTransport::ResponseTransport(ResponseTransport&& other) noexcept
    : state_(std::exchange(other.state_, std::nullopt)), id_(std::move(other.id_)) {}

ResponseTransport& ResponseTransport::operator=(ResponseTransport&& other) noexcept {
  if (this != &other) {
    ResponseTransport dropped(std::move(*this));
    state_ = std::exchange(other.state_, std::nullopt);
    id_ = std::move(other.id_);
  }
  return *this;
}

ResponseTransport::~ResponseTransport() {
  auto held = TransportAccess::take(*this);
  if (!held) return;
  // Dropped by a holder that could not wait (a connection gone, a shutdown): the release may
  // write the job table, which is blocking work.
  boost::asio::post(base::blocking_pool(), [dropped = std::move(*held)] {
    try {
      release(dropped.first, dropped.second);
    } catch (...) {
    }
  });
}

base::Result<OpenedTransport> open_response_transport_now(const state::AppState& state,
                                                          const http::Auth& caller,
                                                          const boost::beast::http::fields& headers,
                                                          jobs::Submission submission) {
  auto registry = state->response_transports.lock();
  if (total(*registry) >= max_open_transports) return base::fail("RESPONSE_TRANSPORT_LIMIT", 429);
  base::json::JsonValue answer =
      KORVEL_TRY(jobs::submit_inference_now(state, caller, headers, std::move(submission)));
  const base::json::JsonValue* id = base::json::find_member(answer, "id");
  if (id == nullptr || !id->is_string()) return base::fail("UNKNOWN_JOB", 503);
  std::string job_id = id->get<std::string>();
  std::uint64_t& on_job = (*registry)[job_id];
  if (on_job >= max_transports_per_job) return base::fail("RESPONSE_TRANSPORT_LIMIT", 429);
  ++on_job;
  return OpenedTransport{std::move(answer), TransportAccess::make(state, std::move(job_id))};
}

boost::asio::awaitable<base::Result<OpenedTransport>> open_response_transport(
    const state::AppState& state, const http::Auth& caller,
    const boost::beast::http::fields& headers, jobs::Submission submission) {
  co_return co_await base::run_blocking(base::blocking_pool(), [&] {
    return open_response_transport_now(state, caller, headers, std::move(submission));
  });
}

void cancel_job_on_disconnect(ResponseTransport transport) {
  if (auto held = TransportAccess::take(transport)) release(held->first, held->second);
}

boost::asio::awaitable<void> release_response_transport(ResponseTransport transport) {
  co_await base::run_blocking(base::blocking_pool(),
                              [&] { cancel_job_on_disconnect(std::move(transport)); });
}

std::uint64_t open_transports(const state::AppState& state, std::string_view id) {
  auto registry = state->response_transports.lock();
  const auto entry = registry->find(id);
  return entry == registry->end() ? 0 : entry->second;
}

std::uint64_t open_transports(const state::AppState& state) {
  return total(*state->response_transports.lock());
}

}  // namespace korvel::server::responses

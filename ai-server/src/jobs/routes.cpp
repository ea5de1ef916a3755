#include "korvel/server/jobs/routes.hpp"

#include "korvel/base/blocking.hpp"
#include "korvel/base/clock.hpp"
#include "korvel/server/jobs/admission.hpp"
#include "korvel/server/jobs/jobs_file.hpp"
#include "korvel/server/jobs/outcomes.hpp"
#include "korvel/server/jobs/views.hpp"
#include "korvel/server/state/listings.hpp"

namespace korvel::server::jobs {
namespace {

using base::json::JsonValue;

// Cancels the job of the path under the main lock and writes the table, also when nothing
// changed; the owner check is left out for the administration route. Blocks on the disk.
base::Result<JsonValue> cancel_now(const http::RouteCall& call, bool owner_check) {
  const state::AppState& state = call.state;
  auto records = state->records.lock();
  const std::string& id = call.param("id");
  Job* found =
      owner_check
          ? KORVEL_TRY(find_visible_job(records->jobs, id, call.caller, call.request.header()))
          : find_job(records->jobs, id);
  if (found == nullptr) return base::fail("UNKNOWN_JOB", 404);
  cancel_job(*found, base::unix_now(state->clock));
  // A failed write leaves the change in memory; the next write of the table stores it.
  KORVEL_TRY(write_jobs(state.data_directory(), records->jobs));
  JsonValue answer = JsonValue::object();
  answer["accepted"] = true;
  return answer;
}

boost::asio::awaitable<base::Result<JsonValue>> cancel(const http::RouteCall& call,
                                                       bool owner_check) {
  co_return co_await base::run_blocking(base::blocking_pool(),
                                        [&] { return cancel_now(call, owner_check); });
}

}  // namespace

base::Result<JsonValue> jobs(const http::RouteCall& call) {
  auto records = call.state->records.lock();
  const std::uint64_t now = base::unix_now(call.state->clock);
  const std::uint64_t retention = records->settings.result_retention_seconds;
  JobTable& table = records->jobs;
  expire_results(table, now, retention);
  std::uint64_t active = 0;
  for (const Job& entry : table) {
    if (is_active(entry.metadata.status)) ++active;
  }
  JsonValue counts = JsonValue::object();
  counts["active"] = active;
  counts["history"] = static_cast<std::uint64_t>(table.size()) - active;
  JsonValue body = JsonValue::object();
  body["data"] = state::job_listing(table, now, retention);
  body["maintenance"] = records->maintenance;
  body["counts"] = std::move(counts);
  body["truncated"] = table.size() > state::job_listing_limit;
  return body;
}

boost::asio::awaitable<base::Result<base::http::Response>> submitJob(const http::RouteCall& call,
                                                                     Submission submission) {
  // Before the scope: a counting client learns where counting went, whoever it is.
  if (submission.kind == "count" || submission.api == "responses_input_tokens")
    co_return base::fail("COUNT_ROUTE_REMOVED_USE_RESPONSES_INPUT_TOKENS", 400);
  KORVEL_CO_TRY_AWAIT(JsonValue accepted,
                      co_await submit_inference(call.state, call.caller, call.request.header(),
                                                std::move(submission)));
  co_return http::json_response(boost::beast::http::status::accepted, accepted);
}

base::Result<JsonValue> job(const http::RouteCall& call) {
  auto records = call.state->records.lock();
  expire_results(records->jobs, base::unix_now(call.state->clock),
                 records->settings.result_retention_seconds);
  const Job* found = KORVEL_TRY(
      find_visible_job(records->jobs, call.param("id"), call.caller, call.request.header()));
  JsonValue body = JsonValue::object();
  body["job"] = job_record_to_value(found->metadata);
  body["result"] = found->result ? *found->result : JsonValue(nullptr);
  return body;
}

boost::asio::awaitable<base::Result<JsonValue>> cancelJob(const http::RouteCall& call) {
  co_return co_await cancel(call, true);
}

boost::asio::awaitable<base::Result<JsonValue>> cancelJobAsAdmin(const http::RouteCall& call) {
  co_return co_await cancel(call, false);
}

base::Result<JsonValue> openaiModels(const http::RouteCall& call) {
  auto records = call.state->records.lock();
  return state::openai_models(records->installed);
}

}  // namespace korvel::server::jobs

/*
 * Answers the HTTP calls that list, submit, read and cancel jobs, and the one listing installed
 * models. Handlers that touch the table take the queue's lock in a scope of their own and copy out
 * what the answer needs. Cancelling releases that lock before it waits for the disk, since a write
 * round needs the same lock for its snapshot. Reading and listing first expire old results,
 * without waiting for that change to be written.
 */
#include "korvel/server/jobs/routes.hpp"

#include <memory>
#include <string>
#include <vector>

#include "korvel/base/clock.hpp"
#include "korvel/server/jobs/admission.hpp"
#include "korvel/server/jobs/listings.hpp"
#include "korvel/server/jobs/outcomes.hpp"
#include "korvel/server/jobs/views.hpp"

namespace korvel::server::jobs {
namespace {

using base::json::JsonValue;

// Cancels the job of the path and waits for the table's write, also when nothing changed;
// the owner check is left out for the administration route.
boost::asio::awaitable<base::Result<JsonValue>> cancel(const JobsCall& call, bool owner_check) {
  const std::shared_ptr<JobQueue> queue = call.parts;
  std::uint64_t change = 0;
  {
    const auto held = queue->lock();
    const std::string& id = call.param("id");
    // The pointer leads into the table and is good only while the lock is held, so just the change
    // number leaves this scope.
    Job* found =
        owner_check
            ? KORVEL_CO_TRY(find_visible_job(held.jobs(), id, call.caller, call.request.header()))
            : find_job(held.jobs(), id);
    if (found == nullptr) co_return base::fail("UNKNOWN_JOB", 404);
    change = cancel_job(held, *found, base::unix_now(queue->clock()));
  }
  // Wakes the runner before the wait, so it need not sit out the disk write.
  queue->runner_signal().notify();
  KORVEL_CO_CHECK(co_await queue->stored(change));
  JsonValue answer = JsonValue::object();
  answer["accepted"] = true;
  co_return answer;
}

}  // namespace

base::Result<JsonValue> jobs(const JobsCall& call) {
  const std::shared_ptr<JobQueue> queue = call.parts;
  const auto held = queue->lock();
  const std::uint64_t now = base::unix_now(queue->clock());
  const std::uint64_t retention = held.records().settings.result_retention_seconds;
  // Run here as well as in the runner, so that a result past its retention is not shown between
  // two runner passes.
  expire_results(held, now, retention);
  const JobTable& table = held.jobs();
  std::uint64_t active = 0;
  for (const Job& entry : table) {
    if (is_active(entry.metadata.status)) ++active;
  }
  JsonValue counts = JsonValue::object();
  counts["active"] = active;
  // Counts cover the whole table, including jobs the listing cuts off: 10 jobs with 3 active give
  // a history of 7.
  counts["history"] = static_cast<std::uint64_t>(table.size()) - active;
  JsonValue body = JsonValue::object();
  body["data"] = job_listing(table, now, retention);
  body["maintenance"] = held.records().maintenance;
  body["counts"] = std::move(counts);
  body["truncated"] = table.size() > job_listing_limit;
  return body;
}

boost::asio::awaitable<base::Result<base::http::Response>> submitJob(const JobsCall& call,
                                                                     SubmissionBody body) {
  Submission submission = submission_from_body(std::move(body));
  // Before the scope: a counting client learns where counting went, whoever it is.
  if (submission.kind == JobKind::count || submission.api == JobApi::responses_input_tokens)
    co_return base::fail("COUNT_ROUTE_REMOVED_USE_RESPONSES_INPUT_TOKENS", 400);
  // The 202 answer says that the job was admitted, not that it has run; the client reads the
  // outcome later.
  KORVEL_CO_TRY_AWAIT(JsonValue accepted,
                      co_await submit_inference(*call.parts, call.caller, call.request.header(),
                                                std::move(submission)));
  co_return http::json_response(boost::beast::http::status::accepted, accepted);
}

base::Result<base::http::Response> job(const JobsCall& call) {
  const std::shared_ptr<JobQueue> queue = call.parts;
  std::string head;
  std::shared_ptr<const std::string> result;
  {
    const auto held = queue->lock();
    expire_results(held, base::unix_now(queue->clock()),
                   held.records().settings.result_retention_seconds);
    // A job the caller may not see ends the call here with the lookup's error. The reference is
    // valid only under the lock.
    Job& found = *KORVEL_TRY(
        find_visible_job(held.jobs(), call.param("id"), call.caller, call.request.header()));
    JsonValue record = JsonValue::object();
    record["job"] = job_record_to_value(found.metadata);
    head = base::json::write_json_compact(record);
    // A large result read by many at once is written out once, and every answer shares it.
    if (found.result && !found.result_text)
      found.result_text =
          std::make_shared<const std::string>(base::json::write_json_compact(*found.result));
    // Sharing the text keeps it alive for this answer even if the job's result expires once the
    // lock is gone.
    result = found.result_text;
  }
  // The record's object with the result as its second member, as the one object would read.
  head.pop_back();
  head += R"(,"result":)";
  std::vector<base::http::BodyPiece> pieces;
  pieces.push_back(std::make_shared<const std::string>(std::move(head)));
  // A job with no result, whether unfinished, failed or expired, answers with null.
  pieces.push_back(result ? result : std::make_shared<const std::string>("null"));
  pieces.push_back(std::make_shared<const std::string>("}"));
  return base::http::Response::of_pieces(boost::beast::http::status::ok, std::move(pieces),
                                         "application/json");
}

boost::asio::awaitable<base::Result<JsonValue>> cancelJob(const JobsCall& call) {
  co_return co_await cancel(call, true);
}

// Reaches any job in the table by its id, so the route itself must be limited to administrators.
boost::asio::awaitable<base::Result<JsonValue>> cancelJobAsAdmin(const JobsCall& call) {
  co_return co_await cancel(call, false);
}

base::Result<JsonValue> openaiModels(const JobsCall& call) {
  // Held in a variable so that the read access lasts until the list is built from the installed
  // offers.
  auto records = call.parts->core().read();
  return openai_models(records->installed);
}

}  // namespace korvel::server::jobs

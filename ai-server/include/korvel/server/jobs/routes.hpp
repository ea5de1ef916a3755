// The job routes: GET /api/v1/jobs lists the newest jobs of every owner (administration),
// POST /api/v1/jobs submits one, GET /api/v1/jobs/{id} shows one with its result, DELETE
// /api/v1/jobs/{id} and DELETE /api/v1/admin/jobs/{id} cancel one, and GET /v1/models lists
// the installed models in the OpenAI API's format. They work on the job table under the main lock;
// only the cancel routes change a job (besides the expiry of old results). Route handlers; they may
// run on many threads at once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "korvel/base/json.hpp"
#include "korvel/server/jobs/route_call.hpp"
#include "korvel/server/jobs/submission.hpp"

namespace korvel::server::jobs {

// {data: the newest 500 job views, maintenance, counts: {active, history}, truncated}.
base::Result<base::json::JsonValue> jobs(const JobsCall& call);
// 202 with the `Accepted` body; counting is refused here before anything else
// ("COUNT_ROUTE_REMOVED_USE_RESPONSES_INPUT_TOKENS" 400), then admission decides.
boost::asio::awaitable<base::Result<base::http::Response>> submitJob(const JobsCall& call,
                                                                     SubmissionBody body);
// {job: the stored record, result: the kept result or null}.
base::Result<base::http::Response> job(const JobsCall& call);
// {accepted: true} once the job was asked to stop and `jobs.json` written; the owner, a
// holder of the receipt or the administrator.
boost::asio::awaitable<base::Result<base::json::JsonValue>> cancelJob(const JobsCall& call);
// The same for any owner's job (administration).
boost::asio::awaitable<base::Result<base::json::JsonValue>> cancelJobAsAdmin(const JobsCall& call);
// {object: "list", data: [{id, object: "model", created: 0, owned_by: "local"}...]}.
base::Result<base::json::JsonValue> openaiModels(const JobsCall& call);

}  // namespace korvel::server::jobs

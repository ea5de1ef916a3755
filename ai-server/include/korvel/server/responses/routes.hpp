// POST /v1/responses and POST /v1/responses/input_tokens. Both submit a job through a response
// transport (transports.hpp) and wait for it: a Responses request answers the job's Responses
// object whole, or at once as the Responses event stream (event_stream.hpp), with the headers
// "x-korvel-job-id", "x-job-receipt" and "x-korvel-model-fingerprint"; a count answers
// {"object":"response.input_tokens","input_tokens":N} once the engine has counted exactly.
// A single answer looks at its job every 30 ms at the latest (sooner when the job announces a
// change) and stops waiting when its client leaves, which releases the transport and so
// cancels a job nobody else waits for. Route handlers; any thread.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "korvel/base/error.hpp"
#include "korvel/base/http/message.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/http/route.hpp"
#include "korvel/server/responses/context.hpp"

namespace korvel::server::responses {

// What a Responses route works on: the Responses API's parts, which keep the server's alive.
using ResponsesCall = http::RouteCall<std::shared_ptr<ResponsesApi>>;

// The job queue the Responses API works beside, kept alive by the same owner.
inline std::shared_ptr<jobs::JobQueue> job_queue(const std::shared_ptr<ResponsesApi>& api) {
  return {api, &api->jobs};
}

boost::asio::awaitable<base::Result<base::http::Response>> createResponse(
    const ResponsesCall& call, base::json::JsonValue body);

boost::asio::awaitable<base::Result<base::http::Response>> countResponseInputTokens(
    const ResponsesCall& call, base::json::JsonValue body);

// The answer object of a finished count job's `result`: "COUNT_UNQUALIFIED" 400 unless
// `exact` is true, "COUNT_UNAVAILABLE" 503 unless `prompt_tokens` is a positive integer.
base::Result<base::json::JsonValue> input_tokens_answer(const base::json::JsonValue& result);

}  // namespace korvel::server::responses

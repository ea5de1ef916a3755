// POST /v1/chat/completions: the body becomes an interactive inference job through
// admission; the answer waits for the job and gives its result as one JSON document, or
// relays the job's chunks as they are stored, as server-sent events ending in "[DONE]". The
// route only reads the job table: a client that goes away leaves its job running.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "korvel/base/error.hpp"
#include "korvel/base/http/event_stream.hpp"
#include "korvel/base/http/message.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/jobs/queue.hpp"
#include "korvel/server/jobs/route_call.hpp"
#include "korvel/server/jobs/submission.hpp"

namespace korvel::server::jobs {

// The longest wait between two looks at a job; a change to the job wakes the route sooner.
inline constexpr std::chrono::milliseconds chat_poll_period{30};

// The submission the body asks for: `client_metadata` taken out of an object body (its last
// member moved into the freed place), the rest as the request; and whether the body asks
// for a stream (`stream` is the JSON literal true).
struct ChatSubmission {
  Submission submission;
  bool stream = false;
};
ChatSubmission chat_submission(base::json::JsonValue body);

// The event source of a streamed answer: the job's chunks as "data" frames from the first
// one, then the job's error (if any) and "[DONE]"; a job gone from the table ends the
// stream with an "UNKNOWN_JOB" error frame alone.
std::unique_ptr<base::http::EventSource> chat_completion_events(std::shared_ptr<JobQueue> queue,
                                                                std::string id);

boost::asio::awaitable<base::Result<base::http::Response>> chatCompletions(
    const JobsCall& call, base::json::JsonValue body);

}  // namespace korvel::server::jobs

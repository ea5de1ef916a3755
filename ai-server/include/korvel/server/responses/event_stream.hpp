// The event stream of a streamed POST /v1/responses: "response.created" and
// "response.in_progress" around the opening Response object, then the Responses events the
// job runner stores for the job, at most 16 per look at the job, then the closing events of
// the job's final Response object, or one "response.failed" when the job ended without one.
// Every event is sent under its `type` as the event name (events without a text type under
// "error") and carries a `sequence_number` counted from 0 for the stream; no event id, no
// "[DONE]". The stream wakes when the job announces a change, at the latest every 30 ms, and
// holds the job's response transport until it ends or is dropped.
//
// The source belongs to its answer and is pulled by its one connection task.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "korvel/base/http/event_stream.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/responses/transports.hpp"
#include "korvel/server/jobs/queue.hpp"

namespace korvel::server::responses {

inline constexpr std::chrono::milliseconds responses_poll_period{30};
// The most stored events taken from the job at one look.
inline constexpr std::size_t responses_events_per_round = 16;

std::unique_ptr<base::http::EventSource> responses_event_stream(
    std::shared_ptr<jobs::JobQueue> queue, std::string id, base::json::JsonValue opening,
    ResponseTransport transport);

}  // namespace korvel::server::responses

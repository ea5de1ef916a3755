// The closing events of a streamed Responses answer, made from the job's final Responses
// object once the job has ended: each output item in order is announced (unless the live
// stretch already did), filled with what the live stretch did not send, and marked done;
// then "response.completed" or "response.incomplete" carries the whole object. Events carry
// no `sequence_number`; the event stream adds it as it sends them. Pure function; any thread.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "korvel/base/json.hpp"

namespace korvel::server::responses {

// The closing events for `response`; `announced` holds the ids of the items whose
// "response.output_item.added" was already sent live.
std::vector<base::json::JsonValue> responses_stream_events(const base::json::JsonValue& response,
                                                           const std::set<std::string>& announced);

}  // namespace korvel::server::responses

/*
 * Streams one job to a client as Responses server events. Each round, frame looks at the job,
 * sends the two opening events the first time, relays the stored events, and once the job has
 * ended adds either the events still owed by the result or a single failure event. All events draw
 * on one sequence counter, and the ids of output items already announced are collected on the way
 * so that the closing events can take them into account.
 */
#include "korvel/server/responses/event_stream.hpp"

#include <deque>
#include <optional>
#include <set>
#include <vector>

#include "korvel/server/jobs/follow.hpp"
#include "korvel/server/responses/stream_events.hpp"

namespace korvel::server::responses {
namespace {

using base::http::ServerEvent;
using base::json::JsonValue;

class ResponsesEventSource final : public jobs::JobStreamSource {
 public:
  ResponsesEventSource(std::shared_ptr<jobs::JobQueue> queue, std::string id, JsonValue opening,
                       ResponseTransport transport)
      : JobStreamSource(std::move(queue), std::move(id), 0,
                        {responses_poll_period, responses_events_per_round,
                         jobs::StreamPace::Backlog::paced, true}),
        opening_(std::move(opening)),
        transport_(std::move(transport)) {}

 private:
  bool frame(jobs::JobLook& look, std::deque<ServerEvent>& out) override {
    // The opening pair goes out even when the job turns out to be missing, so a failure still
    // follows a started response. The pair takes numbers 0 and 1, and relayed events go on from 2.
    if (!opened_) {
      opened_ = true;
      for (const char* type : {"response.created", "response.in_progress"}) {
        JsonValue event = JsonValue::object();
        event["type"] = type;
        event["sequence_number"] = next_sequence_++;
        event["response"] = opening_;
        out.push_back(as_frame(std::move(event)));
      }
    }
    if (!look.found) {
      fail("RESULT_UNAVAILABLE", out);
      return true;
    }
    // Stored events come before the result is looked at, because relaying them fills announced_,
    // which the closing events are built from. relay takes its own copy, so numbering does not
    // touch the stored event.
    for (const jobs::StoredEvent& event : look.events)
      relay(*event, out);
    if (!look.ended) return false;
    // A result counts only when the job recorded no error; otherwise the recorded code, or
    // RESULT_UNAVAILABLE when there is none, closes the stream.
    if (look.result && !record().error) {
      for (JsonValue& event : responses_stream_events(*look.result, announced_))
        relay(std::move(event), out);
      return true;
    }
    fail(record().error.value_or("RESULT_UNAVAILABLE"), out);
    return true;
  }

  void finished() override {
    // The job has ended: nobody waits for it through this transport any more.
    if (transport_.open()) cancel_job_on_disconnect(std::move(transport_));
  }

  // Sends the opening response again with its status and error replaced, so the client sees the
  // same response fail. The message is fixed; the cause is told by the code alone.
  void fail(const std::string& code, std::deque<ServerEvent>& out) {
    JsonValue error = JsonValue::object();
    error["code"] = code;
    error["message"] = "Inference failed";
    JsonValue response = opening_;
    response["status"] = "failed";
    response["error"] = std::move(error);
    JsonValue failed = JsonValue::object();
    failed["type"] = "response.failed";
    failed["response"] = std::move(response);
    relay(std::move(failed), out);
  }

  // Each event under its type as the event name, written out once taken.
  static ServerEvent as_frame(const JsonValue& event) {
    const JsonValue* type = base::json::find_member(event, "type");
    // An event without a text type is sent under the name "error".
    std::string name = type != nullptr && type->is_string() ? type->get<std::string>() : "error";
    return ServerEvent{std::move(name), "", base::json::write_json_compact(event)};
  }

  // Numbers the event and queues it; remembers the items announced live.
  void relay(JsonValue event, std::deque<ServerEvent>& out) {
    if (const JsonValue* type = base::json::find_member(event, "type");
        type != nullptr && type->is_string() &&
        type->get_ref<const std::string&>() == "response.output_item.added") {
      const JsonValue* item = base::json::find_member(event, "item");
      const JsonValue* id = item != nullptr ? base::json::find_member(*item, "id") : nullptr;
      if (id != nullptr && id->is_string()) announced_.insert(id->get<std::string>());
    }
    // A member already there keeps its place; otherwise it goes last.
    if (event.is_object()) event["sequence_number"] = next_sequence_++;
    out.push_back(as_frame(event));
  }

  JsonValue opening_;
  ResponseTransport transport_;
  bool opened_ = false;
  std::uint64_t next_sequence_ = 0;
  std::set<std::string> announced_;
};

}  // namespace

std::unique_ptr<base::http::EventSource> responses_event_stream(
    std::shared_ptr<jobs::JobQueue> queue, std::string id, JsonValue opening,
    ResponseTransport transport) {
  return std::make_unique<ResponsesEventSource>(std::move(queue), std::move(id), std::move(opening),
                                                std::move(transport));
}

}  // namespace korvel::server::responses

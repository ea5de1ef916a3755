#include "korvel/server/responses/event_stream.hpp"

#include <deque>
#include <optional>
#include <set>
#include <vector>

#include "korvel/server/jobs/follow.hpp"
#include "korvel/server/responses/stream_events.hpp"

namespace korvel::server::responses {
namespace {

using base::http::EventSource;
using base::json::JsonValue;

// What one look at the job copied.
struct Round {
  std::vector<JsonValue> events;
  bool finished = false;
  std::optional<std::string> error;
  std::optional<JsonValue> result;
};

class ResponsesEventSource final : public EventSource {
 public:
  ResponsesEventSource(state::AppState state, std::string id, JsonValue opening,
                       ResponseTransport transport)
      : follower_(std::move(state), std::move(id)),
        opening_(std::move(opening)),
        transport_(std::move(transport)) {
    for (const char* type : {"response.created", "response.in_progress"}) {
      JsonValue event = JsonValue::object();
      event["type"] = type;
      event["sequence_number"] = next_sequence_++;
      event["response"] = opening_;
      pending_.push_back(std::move(event));
    }
  }

  Poll poll() override {
    if (pending_.empty() && !ended_ && !round_done_) round();
    if (pending_.empty()) {
      if (!ended_) return Poll::later();
      // The job has ended: nobody waits for it through this transport any more.
      if (transport_.open()) cancel_job_on_disconnect(std::move(transport_));
      return Poll::finished();
    }
    // Each event is written out only once the connection has taken the one before.
    JsonValue event = std::move(pending_.front());
    pending_.pop_front();
    const JsonValue* type = base::json::find_member(event, "type");
    std::string name = type != nullptr && type->is_string() ? type->get<std::string>() : "error";
    return Poll::ready({std::move(name), "", base::json::write_json_compact(event)});
  }

  boost::asio::awaitable<void> wait() override {
    co_await follower_.wait(responses_poll_period);
    round_done_ = false;
  }

 private:
  void round() {
    Round found = follower_.read([this](const jobs::Job* job) {
      Round out;
      if (job == nullptr) {
        out.finished = true;
        out.error = "RESULT_UNAVAILABLE";
        return out;
      }
      const std::size_t stored = job->events.size();
      const std::size_t from = std::min<std::size_t>(sent_, stored);
      const std::size_t to = std::min(stored, from + responses_events_per_round);
      out.events.assign(job->events.begin() + static_cast<std::ptrdiff_t>(from),
                        job->events.begin() + static_cast<std::ptrdiff_t>(to));
      out.error = job->metadata.error;
      out.finished = !jobs::is_active(job->metadata.status) && to == stored;
      if (out.finished) out.result = job->result;
      return out;
    });
    sent_ += found.events.size();
    for (JsonValue& event : found.events)
      relay(std::move(event));
    if (!found.finished) {
      round_done_ = true;  // the next look waits for a change or the period
      return;
    }
    ended_ = true;
    if (found.result) {
      for (JsonValue& event : responses_stream_events(*found.result, announced_))
        relay(std::move(event));
      return;
    }
    JsonValue error = JsonValue::object();
    error["code"] = found.error.value_or("RESULT_UNAVAILABLE");
    error["message"] = "Inference failed";
    JsonValue response = opening_;
    response["status"] = "failed";
    response["error"] = std::move(error);
    JsonValue failed = JsonValue::object();
    failed["type"] = "response.failed";
    failed["response"] = std::move(response);
    relay(std::move(failed));
  }

  // Numbers the event and queues it; remembers the items announced live.
  void relay(JsonValue event) {
    if (const JsonValue* type = base::json::find_member(event, "type");
        type != nullptr && type->is_string() &&
        type->get_ref<const std::string&>() == "response.output_item.added") {
      const JsonValue* item = base::json::find_member(event, "item");
      const JsonValue* id = item != nullptr ? base::json::find_member(*item, "id") : nullptr;
      if (id != nullptr && id->is_string()) announced_.insert(id->get<std::string>());
    }
    // A member already there keeps its place; otherwise it goes last.
    if (event.is_object()) event["sequence_number"] = next_sequence_++;
    pending_.push_back(std::move(event));
  }

  jobs::JobFollower follower_;
  JsonValue opening_;
  ResponseTransport transport_;
  std::uint64_t next_sequence_ = 0;
  std::uint64_t sent_ = 0;
  std::set<std::string> announced_;
  std::deque<JsonValue> pending_;
  bool round_done_ = false;
  bool ended_ = false;
};

}  // namespace

std::unique_ptr<EventSource> responses_event_stream(state::AppState state, std::string id,
                                                    JsonValue opening,
                                                    ResponseTransport transport) {
  return std::make_unique<ResponsesEventSource>(std::move(state), std::move(id), std::move(opening),
                                                std::move(transport));
}

}  // namespace korvel::server::responses

#include "korvel/server/jobs/event_stream.hpp"

#include <charconv>
#include <deque>

#include "korvel/base/http/host.hpp"
#include "korvel/server/jobs/follow.hpp"
#include "korvel/server/jobs/views.hpp"

namespace korvel::server::jobs {
namespace {

using base::http::EventSource;
using base::http::ServerEvent;
using base::json::JsonValue;

// "state" whenever the record differs from the last one sent, "content" per event numbered
// from where the client resumed, then "end" once the job has ended.
class JobEventSource final : public JobStreamSource {
 public:
  JobEventSource(std::shared_ptr<JobQueue> queue, std::string id, std::uint64_t sent)
      : JobStreamSource(std::move(queue), std::move(id), sent, {job_events_period}), sent_(sent) {}

 private:
  bool frame(JobLook& look, std::deque<ServerEvent>& out) override {
    if (!look.found) return true;  // the job left the table: no "end"
    if (look.record_changed) {
      std::string state = base::json::write_json_compact(record());
      if (state != last_state_) {
        last_state_ = state;
        out.push_back({"state", "", std::move(state)});
      }
    }
    for (const StoredEvent& event : look.events)
      out.push_back({"content", std::to_string(++sent_), event.shared_text()});
    if (!look.ended) return false;
    out.push_back({"end", "", "{}"});
    return true;
  }

  std::uint64_t sent_;
  std::string last_state_;
};

}  // namespace

std::uint64_t last_event_id(std::optional<std::string_view> value) {
  std::string_view text = value.value_or("");
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t number = 0;
  // from_chars takes digits only: no sign, blank or other byte gets past it.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size()) return 0;
  return number;
}

std::unique_ptr<EventSource> job_events(std::shared_ptr<JobQueue> queue, std::string id,
                                        std::uint64_t sent) {
  return std::make_unique<JobEventSource>(std::move(queue), std::move(id), sent);
}

base::Result<base::http::Response> jobEvents(const JobsCall& call) {
  const std::string& id = call.param("id");
  // Access is checked once, here; an open stream is not checked again.
  const std::shared_ptr<JobQueue> queue = call.parts;
  KORVEL_TRY(find_visible_job(queue->lock().jobs(), id, call.caller, call.request.header()));
  const std::uint64_t sent =
      last_event_id(base::http::header_text(call.request.header(), "last-event-id"));
  return base::http::event_stream_response(job_events(queue, id, sent), queue->clock());
}

}  // namespace korvel::server::jobs

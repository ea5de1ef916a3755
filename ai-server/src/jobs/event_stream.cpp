#include "korvel/server/jobs/event_stream.hpp"

#include <charconv>
#include <deque>
#include <optional>
#include <variant>

#include "korvel/base/http/host.hpp"
#include "korvel/server/jobs/follow.hpp"
#include "korvel/server/jobs/views.hpp"

namespace korvel::server::jobs {
namespace {

using base::http::EventSource;
using base::http::ServerEvent;
using base::json::JsonValue;

// What a round found to send, in order.
struct StateEvent {
  std::string data;
};
struct ContentEvent {
  std::uint64_t number;
  std::string data;
};
struct EndEvent {};
using Pending = std::variant<StateEvent, ContentEvent, EndEvent>;

class JobEventSource final : public EventSource {
 public:
  JobEventSource(state::AppState state, std::string id, std::uint64_t sent)
      : reader_(std::move(state), std::move(id), sent), sent_(sent) {}

  Poll poll() override {
    if (pending_.empty() && !ended_ && !round_done_) round();
    if (pending_.empty()) return ended_ ? Poll::finished() : Poll::later();
    Pending next = std::move(pending_.front());
    pending_.pop_front();
    if (auto* state = std::get_if<StateEvent>(&next))
      return Poll::ready({"state", "", std::move(state->data)});
    if (auto* content = std::get_if<ContentEvent>(&next))
      return Poll::ready({"content", std::to_string(content->number), std::move(content->data)});
    return Poll::ready({"end", "", "{}"});
  }

  boost::asio::awaitable<void> wait() override {
    co_await reader_.wait(job_events_period);
    round_done_ = false;
  }

 private:
  void round() {
    JobNews news = reader_.read();
    if (!news.found) {
      ended_ = true;  // the job left the table: no "end"
      return;
    }
    if (news.record_changed) {
      std::string record = base::json::write_json_compact(reader_.record());
      if (record != last_state_) {
        last_state_ = record;
        pending_.push_back(StateEvent{std::move(record)});
      }
    }
    for (std::string& event : news.events)
      pending_.push_back(ContentEvent{++sent_, std::move(event)});
    if (is_active(reader_.record().status)) {
      round_done_ = true;  // the next round waits for a change or the period
    } else {
      pending_.push_back(EndEvent{});
      ended_ = true;
    }
  }

  JobReader reader_;
  std::uint64_t sent_;
  std::string last_state_;
  std::deque<Pending> pending_;
  bool round_done_ = false;
  bool ended_ = false;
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

std::unique_ptr<EventSource> job_events(state::AppState state, std::string id, std::uint64_t sent) {
  return std::make_unique<JobEventSource>(std::move(state), std::move(id), sent);
}

base::Result<base::http::Response> get_job_events(const http::RouteCall& call) {
  const std::string& id = call.param("id");
  // Access is checked once, here; an open stream is not checked again.
  KORVEL_TRY(
      find_visible_job(call.state->records.lock()->jobs, id, call.caller, call.request.header()));
  const std::uint64_t sent =
      last_event_id(base::http::header_text(call.request.header(), "last-event-id"));
  return base::http::event_stream_response(job_events(call.state, id, sent), call.state->clock);
}

}  // namespace korvel::server::jobs

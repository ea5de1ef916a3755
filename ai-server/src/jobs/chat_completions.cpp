#include "korvel/server/jobs/chat_completions.hpp"

#include <deque>
#include <optional>

#include "korvel/server/jobs/admission.hpp"
#include "korvel/server/jobs/follow.hpp"

namespace korvel::server::jobs {
namespace {

using base::http::EventSource;
using base::json::JsonValue;

std::string error_frame_data(std::string_view code) {
  JsonValue error = JsonValue::object();
  error["code"] = std::string(code);
  JsonValue frame = JsonValue::object();
  frame["error"] = std::move(error);
  return base::json::write_json_compact(frame);
}

class ChatCompletionSource final : public EventSource {
 public:
  ChatCompletionSource(state::AppState state, std::string id)
      : reader_(std::move(state), std::move(id), 0) {}

  Poll poll() override {
    if (pending_.empty() && !ended_ && !round_done_) round();
    if (pending_.empty()) return ended_ ? Poll::finished() : Poll::later();
    std::string next = std::move(pending_.front());
    pending_.pop_front();
    return Poll::ready({"", "", std::move(next)});
  }

  boost::asio::awaitable<void> wait() override {
    co_await reader_.wait(chat_poll_period);
    round_done_ = false;
  }

 private:
  // One look at the job under the lock: the new chunks, and the end when it has ended.
  void round() {
    JobNews news = reader_.read();
    if (!news.found) {
      pending_.push_back(error_frame_data("UNKNOWN_JOB"));
      ended_ = true;
      return;
    }
    for (std::string& event : news.events)
      pending_.push_back(std::move(event));
    const Metadata& record = reader_.record();
    if (is_active(record.status)) {
      round_done_ = true;
      return;
    }
    if (record.error) pending_.push_back(error_frame_data(*record.error));
    pending_.emplace_back("[DONE]");
    ended_ = true;
  }

  JobReader reader_;
  std::deque<std::string> pending_;
  bool round_done_ = false;
  bool ended_ = false;
};

// The whole answer once the job has ended.
boost::asio::awaitable<base::Result<base::http::Response>> whole_answer(
    const state::AppState& state, const std::string& id, const JsonValue& fingerprint) {
  JobFollower follower(state, id);
  for (;;) {
    std::optional<base::Result<base::http::Response>> answer =
        follower.read([&](const Job* job) -> std::optional<base::Result<base::http::Response>> {
          if (job == nullptr) return base::fail("UNKNOWN_JOB", 503);
          const Metadata& m = job->metadata;
          if (is_active(m.status)) return std::nullopt;
          if (m.error) return base::fail(*m.error, 503);
          if (job->result) {
            auto response = http::json_response(boost::beast::http::status::ok, *job->result);
            add_model_fingerprint_header(response, fingerprint);
            return response;
          }
          return base::fail(m.result_unavailable.value_or("RESULT_EXPIRED"), 410);
        });
    if (answer) co_return std::move(*answer);
    co_await follower.wait(chat_poll_period);
  }
}

}  // namespace

ChatSubmission chat_submission(JsonValue body) {
  ChatSubmission out;
  if (body.is_object()) {
    if (const JsonValue* metadata = base::json::find_member(body, "client_metadata")) {
      out.submission.client_metadata = *metadata;
      base::json::remove_member_moving_last(body, "client_metadata");
    }
    const JsonValue* stream = base::json::find_member(body, "stream");
    out.stream = stream != nullptr && stream->is_boolean() && stream->get<bool>();
  }
  out.submission.api = "chat_completions";
  out.submission.priority = "interactive";
  out.submission.kind = "inference";
  out.submission.request = std::move(body);
  return out;
}

std::unique_ptr<EventSource> chat_completion_events(state::AppState state, std::string id) {
  return std::make_unique<ChatCompletionSource>(std::move(state), std::move(id));
}

boost::asio::awaitable<base::Result<base::http::Response>> post_chat_completions(
    const http::RouteCall& call, JsonValue body) {
  ChatSubmission asked = chat_submission(std::move(body));
  KORVEL_CO_TRY_AWAIT(JsonValue accepted,
                      co_await submit_inference(call.state, call.caller, call.request.header(),
                                                std::move(asked.submission)));
  std::string id = accepted["id"].get<std::string>();
  const JsonValue fingerprint = base::json::member_or_null(accepted, "model_fingerprint");
  if (!asked.stream) co_return co_await whole_answer(call.state, id, fingerprint);
  auto response = base::http::event_stream_response(
      chat_completion_events(call.state, std::move(id)), call.state->clock);
  add_model_fingerprint_header(response, fingerprint);
  co_return response;
}

}  // namespace korvel::server::jobs

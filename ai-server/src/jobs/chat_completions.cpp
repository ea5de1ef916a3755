/*
 * Turns a chat request body into an interactive inference job, submits it, and answers in one of
 * two ways. Without streaming, the request is held until the job has ended and its result becomes
 * the response. With streaming, the response starts at once and a source polls the job, framing
 * each look at it as server events until the job is over. Both answers carry the model fingerprint
 * taken from the accepted submission.
 */
#include "korvel/server/jobs/chat_completions.hpp"

#include <deque>
#include <optional>

#include "korvel/server/jobs/admission.hpp"
#include "korvel/server/jobs/follow.hpp"

namespace korvel::server::jobs {
namespace {

using base::http::EventSource;
using base::http::ServerEvent;
using base::json::JsonValue;

// For "UNKNOWN_JOB" this gives {"error":{"code":"UNKNOWN_JOB"}}.
std::string error_frame_data(std::string_view code) {
  JsonValue error = JsonValue::object();
  error["code"] = std::string(code);
  JsonValue frame = JsonValue::object();
  frame["error"] = std::move(error);
  return base::json::write_json_compact(frame);
}

// The job's chunks as "data" frames, then its error (if any) and "[DONE]".
class ChatCompletionSource final : public JobStreamSource {
 public:
  ChatCompletionSource(std::shared_ptr<JobQueue> queue, std::string id)
      : JobStreamSource(std::move(queue), std::move(id), 0, {chat_poll_period}) {}

 private:
  bool frame(JobLook& look, std::deque<ServerEvent>& out) override {
    // Ends the stream without "[DONE]", so a vanished job differs from a finished one.
    if (!look.found) {
      out.push_back({"", "", error_frame_data("UNKNOWN_JOB")});
      return true;
    }
    for (const StoredEvent& event : look.events)
      out.push_back({"", "", event.shared_text()});
    // look() sets ended only once every event has been taken, so the error and "[DONE]" always
    // follow the last chunk.
    if (!look.ended) return false;
    if (record().error) out.push_back({"", "", error_frame_data(*record().error)});
    out.push_back({"", "", "[DONE]"});
    return true;
  }
};

}  // namespace

ChatSubmission chat_submission(JsonValue body) {
  ChatSubmission out;
  if (body.is_object()) {
    // The metadata is copied before its member is removed, because the pointer refers into the
    // body.
    if (const JsonValue* metadata = base::json::find_member(body, "client_metadata")) {
      out.submission.client_metadata = *metadata;
      base::json::remove_member_moving_last(body, "client_metadata");
    }
    const JsonValue* stream = base::json::find_member(body, "stream");
    // Only a JSON true asks for a stream; 1, "true" or a missing member gives false.
    out.stream = stream != nullptr && stream->is_boolean() && stream->get<bool>();
  }
  out.submission.api = JobApi::chat_completions;
  out.submission.priority = JobPriority::interactive;
  out.submission.kind = JobKind::inference;
  out.submission.request = std::move(body);
  return out;
}

std::unique_ptr<EventSource> chat_completion_events(std::shared_ptr<JobQueue> queue,
                                                    std::string id) {
  return std::make_unique<ChatCompletionSource>(std::move(queue), std::move(id));
}

boost::asio::awaitable<base::Result<base::http::Response>> chatCompletions(const JobsCall& call,
                                                                           JsonValue body) {
  const std::shared_ptr<JobQueue> queue = call.parts;
  ChatSubmission asked = chat_submission(std::move(body));
  KORVEL_CO_TRY_AWAIT(JsonValue accepted,
                      co_await submit_inference(*queue, call.caller, call.request.header(),
                                                std::move(asked.submission)));
  std::string id = accepted["id"].get<std::string>();
  const JsonValue fingerprint = base::json::member_or_null(accepted, "model_fingerprint");
  if (!asked.stream) {
    // The lambda may hold the fingerprint by reference because this coroutine's frame outlives the
    // awaited call.
    co_return co_await answer_once_ended(
        queue, std::move(id), WaitingRoute::chat_completion, chat_poll_period,
        [&fingerprint](const JsonValue& result) -> base::Result<base::http::Response> {
          auto response = http::json_response(boost::beast::http::status::ok, result);
          add_model_fingerprint_header(response, fingerprint);
          return response;
        });
  }
  // The status is sent before the job ends, so later failures can only arrive as error frames.
  auto response = base::http::event_stream_response(chat_completion_events(queue, std::move(id)),
                                                    queue->clock());
  add_model_fingerprint_header(response, fingerprint);
  co_return response;
}

}  // namespace korvel::server::jobs

/*
 * Serves two calls, creating a response and counting input tokens, by running each as a job. Both
 * open a transport with a submission, take the job id from it and then wait for the job to end,
 * unless a stream was asked for and an opening object can be made. The transport has one owner at
 * a time: it is either moved into the event stream or given back through
 * release_response_transport, so a new exit after it is opened must do one of the two.
 */
#include "korvel/server/responses/routes.hpp"

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "korvel/base/http/host.hpp"
#include "korvel/server/jobs/chat_completions.hpp"
#include "korvel/server/jobs/follow.hpp"
#include "korvel/server/responses/event_stream.hpp"
#include "korvel/server/responses/stream_conversion.hpp"
#include "korvel/server/responses/transports.hpp"

namespace korvel::server::responses {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using base::json::JsonValue;
using Answer = base::Result<base::http::Response>;

// Sets `name` to the answer's member `key` when it is a text fit for a header.
void add_text_header(base::http::Response& response, std::string_view name, const JsonValue& answer,
                     std::string_view key) {
  // A missing, non-text or unfit value leaves the header out and does not fail the answer.
  const JsonValue* value = base::json::find_member(answer, key);
  if (value == nullptr || !value->is_string()) return;
  const std::string& text = value->get_ref<const std::string&>();
  if (base::http::visible_text(text)) response.headers.set(name, text);
}

// The values come from the answer given when the job was accepted, not from its result, so a
// stream can send these headers before the job has ended.
void add_job_headers(base::http::Response& response, const JsonValue& accepted) {
  add_text_header(response, "x-korvel-model-fingerprint", accepted, "model_fingerprint");
  add_text_header(response, "x-korvel-job-id", accepted, "id");
  add_text_header(response, "x-job-receipt", accepted, "receipt");
}

// The answer once the job has ended; the wait stops as soon as the client leaves. Either way
// the transport is then released, outside the main lock.
asio::awaitable<Answer> answer_when_ended(const ResponsesCall& call, ResponseTransport transport,
                                          jobs::WaitingRoute route,
                                          std::function<Answer(const JsonValue& result)> answer) {
  // The `||` operator finishes with whichever side ends first and cancels the other. The outcome's
  // index tells which: 0 is the job's answer, 1 is the client closing its connection.
  auto outcome = co_await (jobs::answer_once_ended(job_queue(call.parts), transport.job_id(), route,
                                                   responses_poll_period, std::move(answer)) ||
                           call.request.peer_closed());
  // Runs before the outcome is looked at, so that both ways out give the transport back.
  co_await release_response_transport(std::move(transport));
  if (outcome.index() == 1) co_return base::fail("REQUEST_CANCELLED", 409);  // nobody reads it
  co_return std::move(std::get<0>(outcome));
}

// The Response object the stream opens with: built for the job as it stands, or the result of
// a job that has already ended, then reset to an empty answer in progress. None for a job that
// ended before this look without a result: it is answered as a wait for it would be, with its
// own code once its end is on disk.
base::Result<std::optional<JsonValue>> opening_response(const ResponsesApi& api,
                                                        const std::string& id) {
  JsonValue opening;
  {
    // `job` and `facts` are looked up in the job table, so they are used only inside this block,
    // while the lock is held. What is needed later is built or copied into `opening` first.
    const auto held = api.jobs.lock();
    const jobs::Job* job = jobs::find_job(held.jobs(), id);
    if (job == nullptr) return base::fail("UNKNOWN_JOB", 503);
    const targets::ResponsesFacts* facts = targets::responses_facts(job->interface);
    // Building needs the request, the target and the Responses facts together. If one of them is
    // gone, the stored result is the next choice.
    if (job->request && job->target && facts != nullptr) {
      // The least reply that build_response_object accepts: a known finish reason and a message
      // object. With no text, calls or reasoning in it, the response has no items and cannot run
      // into the reasoning refusals.
      static const JsonValue placeholder = base::json::object_from_entries(
          {{"choices", JsonValue::array({base::json::object_from_entries(
                           {{"finish_reason", "stop"}, {"message", JsonValue::object()}})})}});
      opening = KORVEL_TRY(responses_from_chat_reply(api.key, api.clock, *facts, id, *job->request,
                                                     *job->target, job->metadata.created_at,
                                                     placeholder));
    } else if (job->result) {
      opening = *job->result;
    } else {
      return std::nullopt;
    }
  }
  // Needed for both sources: the placeholder's "stop" yields the status "completed", and a stored
  // result brings its real output and usage. The items reach the client as events afterwards, so
  // the opening object must not show them yet.
  opening["status"] = "in_progress";
  opening["output"] = JsonValue::array();
  opening["usage"] = nullptr;
  opening["incomplete_details"] = nullptr;
  opening["error"] = nullptr;
  return opening;
}

}  // namespace

asio::awaitable<Answer> createResponse(const ResponsesCall& call, JsonValue body) {
  // Holds the shared parts for as long as this coroutine runs, across its suspensions.
  const std::shared_ptr<ResponsesApi> api = call.parts;
  // The body is taken apart as a chat body is: `client_metadata` out, `stream` read.
  jobs::ChatSubmission asked = jobs::chat_submission(std::move(body));
  asked.submission.api = jobs::JobApi::responses;
  KORVEL_CO_TRY_AWAIT(OpenedTransport opened,
                      co_await open_response_transport(api, call.caller, call.request.header(),
                                                       std::move(asked.submission)));
  // Stays in the coroutine's frame until the end, which the lambda below relies on, as it captures
  // this by reference.
  const JsonValue accepted = std::move(opened.answer);
  const std::string id = opened.transport.job_id();
  // Made even when no stream was asked for, so a job that is no longer in the table fails both
  // kinds of call here.
  auto opening = opening_response(*api, id);
  if (!opening) {
    // No stream and no wait has taken over the transport yet, so this exit has to release it
    // itself.
    co_await release_response_transport(std::move(opened.transport));
    co_return std::unexpected(std::move(opening).error());
  }

  // A streaming request without an opening object falls through to the plain wait, and so gets an
  // ordinary JSON answer or the job's own error.
  if (asked.stream && *opening) {
    // Ownership of the transport passes to the event stream here; this function must not touch it
    // afterwards.
    auto response = base::http::event_stream_response(
        responses_event_stream(job_queue(call.parts), id, std::move(**opening),
                               std::move(opened.transport)),
        api->clock);
    add_job_headers(response, accepted);
    co_return response;
  }
  co_return co_await answer_when_ended(
      call, std::move(opened.transport), jobs::WaitingRoute::response,
      [&accepted](const JsonValue& result) -> Answer {
        auto response = http::json_response(boost::beast::http::status::ok, result);
        add_job_headers(response, accepted);
        return response;
      });
}

// Reports a count only when the result says it is exact. With `exact` true and `prompt_tokens` 12
// the answer is 12; with `exact` false or missing it is COUNT_UNQUALIFIED, whatever the number. A
// count of 0, or one that is no unsigned integer, is COUNT_UNAVAILABLE.
base::Result<JsonValue> input_tokens_answer(const JsonValue& result) {
  const JsonValue* exact = base::json::find_member(result, "exact");
  if (exact == nullptr || !exact->is_boolean() || !exact->get<bool>())
    return base::fail("COUNT_UNQUALIFIED", 400);
  const JsonValue* prompt = base::json::find_member(result, "prompt_tokens");
  const auto tokens = prompt != nullptr ? base::json::non_negative_integer(*prompt) : std::nullopt;
  if (!tokens || *tokens == 0) return base::fail("COUNT_UNAVAILABLE", 503);
  return base::json::object_from_entries(
      {{"object", "response.input_tokens"}, {"input_tokens", *tokens}});
}

// Takes the same way as createResponse but with no stream and no job headers, and hands the body
// over whole instead of taking it apart first.
asio::awaitable<Answer> countResponseInputTokens(const ResponsesCall& call, JsonValue body) {
  const std::shared_ptr<ResponsesApi> api = call.parts;
  jobs::Submission submission;
  submission.api = jobs::JobApi::responses_input_tokens;
  submission.kind = jobs::JobKind::count;
  submission.priority = jobs::JobPriority::interactive;
  submission.request = std::move(body);
  KORVEL_CO_TRY_AWAIT(OpenedTransport opened,
                      co_await open_response_transport(api, call.caller, call.request.header(),
                                                       std::move(submission)));
  co_return co_await answer_when_ended(call, std::move(opened.transport),
                                       jobs::WaitingRoute::input_tokens,
                                       [](const JsonValue& result) -> Answer {
                                         // The count and the HTTP answer are different result
                                         // types, so an error is rewrapped by hand to reach the
                                         // client with its own code.
                                         auto answer = input_tokens_answer(result);
                                         if (!answer)
                                           return std::unexpected(std::move(answer).error());
                                         return http::json_ok(*answer);
                                       });
}

}  // namespace korvel::server::responses

/*
 * Produces one assistant reply and keeps the stored message and the frontend in step with it.
 * run_reply owns the task and drives stream_response, which has the server count the input tokens
 * and then asks for the answer, streamed or whole. StreamedReply checks the events and gathers
 * their text, and finish_response settles the final text and status. At the end run_reply writes
 * the message, frees the chat and makes the last announcement, in that order. A message the store
 * refuses then is kept in the backend for write_unwritten_replies.
 */
#include "korvel/chat/application/reply_stream.hpp"

#include <exception>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/http/field.hpp>

#include "korvel/base/json.hpp"
#include "korvel/chat/store/error.hpp"
#include "korvel/chat/transport/event_stream.hpp"
#include "korvel/chat/transport/http_errors.hpp"
#include "korvel/chat/transport/live_connection.hpp"
#include "korvel/chat/transport/responses_input.hpp"

namespace korvel::chat::application {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace json = base::json;
using json::JsonValue;
using Clock = std::chrono::steady_clock;

namespace {

// 30 minutes, set on the streamed request only.
constexpr std::chrono::seconds kResponsesTimeout{1800};

// Null for a value that is not an object as well as for a missing name, so lookups can be chained
// without checking types between them.
const JsonValue* member(const JsonValue& value, const char* name) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(name);
  return found == value.end() ? nullptr : &*found;
}

const std::string* text_member(const JsonValue& value, const char* name) {
  const JsonValue* found = member(value, name);
  return found != nullptr && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

// A JSON integer of at least `least`, as unsigned.
std::optional<std::uint64_t> whole_number(const JsonValue* value, std::uint64_t least) {
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  // Unsigned values are read as such, so those beyond the signed range survive. Signed ones are
  // tested for being negative before the cast, because -1 would become 18446744073709551615 and
  // pass any minimum.
  if (value->is_number_unsigned()) {
    const auto number = value->get<std::uint64_t>();
    if (number >= least) return number;
  } else if (const auto number = value->get<std::int64_t>();
             number >= 0 && static_cast<std::uint64_t>(number) >= least) {
    return static_cast<std::uint64_t>(number);
  }
  return std::nullopt;
}

// The step's outcome, or none when the token was cancelled first (or before it began).
template <class T>
asio::awaitable<std::optional<T>> raced(asio::awaitable<T> step,
                                        const base::CancellationToken& token) {
  using namespace asio::experimental::awaitable_operators;
  // An awaitable does nothing until it is awaited, so a step given with a cancelled token is
  // dropped without having started.
  if (token.is_cancelled()) co_return std::nullopt;
  auto stopped = token.wait();
  auto outcome = co_await (std::move(step) || std::move(stopped));
  // Index 1 is the token's side: the step lost the race and has been cancelled.
  if (outcome.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(outcome));
}

Error cancelled() {
  return error_from_code("REQUEST_CANCELLED");
}

void announce(Backend& backend, const store::ChatMessage& message, bool terminal) {
  backend.frontend->emit_chat_event(chat_event(message, terminal));
}

Result<void> write_and_announce(Backend& backend, const store::ChatMessage& message) {
  // Stored first, so what the frontend shows is already saved. If the store refuses, nothing is
  // announced and the error ends the reply.
  KORVEL_TRY(store::update_assistant_message(*backend.store, message));
  announce(backend, message, false);
  return {};
}

// A refused streamed request: its body read within 1 MiB (not raced: the reading is short
// and its deadline holds) and judged as a bounded reply; always a failure.
asio::awaitable<Error> refusal(base::http::ClientStream& stream) {
  std::string body;
  for (;;) {
    auto step = stream.next();
    auto piece = co_await std::move(step);
    if (!piece) co_return transport::map_http_error(piece.error());
    // An empty piece marks the end of the body.
    if (!*piece) break;
    // Tested before the piece is added, so the body never grows past the limit.
    if (body.size() + (*piece)->size() > kMaxRefusedStreamBodyBytes)
      co_return error_from_code("SERVER_RESPONSE_TOO_LARGE");
    body += **piece;
  }
  auto judged = transport::judge_reply(stream.status(), body);
  // The body alone may pass as a good reply, but the caller came here because of a status outside
  // 200 to 299, so it has to end as a failure.
  if (judged) co_return Error{"SERVER_REQUEST_FAILED", static_cast<std::uint16_t>(stream.status())};
  co_return judged.error();
}

// The streamed answer: events taken in order, the message written and announced at most
// every 80 ms. Gives the terminal response.
asio::awaitable<Result<JsonValue>> streamed_answer(ReplyTask& task, const JsonValue& body) {
  Backend& backend = *task.backend;
  // The last flush is set one second back, so the first text is already due and goes out at once:
  // 1000 ms is more than the 80 ms interval.
  StreamedReply reply(task.message, Clock::now() - std::chrono::seconds(1));
  const auto now_seconds = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  transport::OutgoingRequest outgoing = transport::with_csrf_header(
      *task.connection, bhttp::verb::post, "/v1/responses", false, now_seconds);
  outgoing.request.timeout = kResponsesTimeout;
  outgoing.request.headers.set(bhttp::field::content_type, "application/json");
  outgoing.request.body = json::write_json_compact(body);

  auto opening = outgoing.client->stream(std::move(outgoing.request));
  auto opened = co_await raced(std::move(opening), task.token);
  // Two layers: an empty optional means cancelled, while a failed Result inside it is an HTTP
  // error.
  if (!opened) co_return std::unexpected(cancelled());
  if (!*opened) co_return std::unexpected(transport::map_http_error(opened->error()));
  base::http::ClientStream stream = std::move(**opened);
  if (stream.status() < 200 || stream.status() > 299) {
    auto refused = refusal(stream);
    Error failure = co_await std::move(refused);
    co_return std::unexpected(std::move(failure));
  }

  transport::ResponseEventReader events;
  for (;;) {
    auto reading = stream.next();
    auto piece = co_await raced(std::move(reading), task.token);
    // Three layers here: an empty outer optional is a cancel, a failed Result is an HTTP error,
    // and an empty piece inside is the end of the stream.
    if (!piece) co_return std::unexpected(cancelled());
    if (!*piece) co_return std::unexpected(transport::map_http_error(piece->error()));
    if (!**piece) break;
    KORVEL_CO_TRY(events.feed(***piece));
    // One piece may complete several events or none, so all that are ready are taken before the
    // next read.
    while (auto data = KORVEL_CO_TRY(events.next())) {
      // False means there is nothing to write yet. Text that is not due stays in the message and
      // goes out with a later flush or with run_reply's final write.
      if (!KORVEL_CO_TRY(reply.take_event(*data, Clock::now()))) continue;
      KORVEL_CO_TRY(write_and_announce(backend, task.message));
      // Read from the clock again after the write, so a slow store does not use up the next
      // interval.
      reply.flushed(Clock::now());
    }
  }
  // A stream that ends without a terminal event counts as broken off, even if text has arrived.
  if (!reply.terminal()) co_return base::fail("CONNECTION_INTERRUPTED");
  co_return reply.take_terminal();
}

asio::awaitable<Result<void>> stream_response(ReplyTask& task) {
  Backend& backend = *task.backend;
  store::ChatMessage& message = task.message;
  const JsonValue* capabilities = member(task.discovery, "capabilities");
  const JsonValue no_capabilities;
  JsonValue input = KORVEL_CO_TRY(transport::build_responses_input(
      *backend.store, message.chat_id, message.id, task.model_record,
      capabilities != nullptr && capabilities->is_object() ? *capabilities : no_capabilities));
  JsonValue body = reply_request_body(message, std::move(input), task.model_record);
  // Only the check matters and the text is dropped: a body that cannot be written or is too large
  // fails before anything is sent.
  KORVEL_CO_TRY(reply_request_text(body));

  auto counting = transport::send_bounded_request(task.connection, bhttp::verb::post,
                                                  "/v1/responses/input_tokens", false, body);
  auto counted = co_await raced(std::move(counting), task.token);
  if (!counted) co_return std::unexpected(cancelled());
  const JsonValue count = KORVEL_CO_TRY(std::move(*counted));
  // A count of 0, a fraction or a missing member makes the server's answer invalid.
  const auto tokens = whole_number(member(count, "input_tokens"), 1);
  if (!tokens) co_return base::fail("INVALID_SERVER_RESPONSE");
  message.input_tokens = *tokens;
  message.status = "waiting";
  // Lets the frontend show the token count and the waiting state before the first text arrives.
  KORVEL_CO_TRY(write_and_announce(backend, message));

  const bool streamed = server_streams_replies(task.discovery);
  // Added only after the counting request, which carries just the model, the input and perhaps the
  // reasoning setting.
  body["store"] = false;
  body["max_output_tokens"] = task.output_budget;
  body["stream"] = streamed;
  JsonValue response;
  if (streamed) {
    auto answering = streamed_answer(task, body);
    KORVEL_CO_TRY_AWAIT(JsonValue terminal, co_await std::move(answering));
    response = std::move(terminal);
  } else {
    // The body can be given away here, as nothing below reads it; the streamed branch only borrows
    // it.
    auto asking = transport::send_bounded_request(task.connection, bhttp::verb::post,
                                                  "/v1/responses", false, std::move(body));
    auto answered = co_await raced(std::move(asking), task.token);
    if (!answered) co_return std::unexpected(cancelled());
    response = KORVEL_CO_TRY(std::move(*answered));
  }
  co_return finish_response(message, response, streamed);
}

}  // namespace

JsonValue reply_request_body(const store::ChatMessage& message, JsonValue input,
                             const JsonValue& model_record) {
  JsonValue body = JsonValue::object();
  body["model"] = message.model;
  body["input"] = std::move(input);
  const JsonValue* reasoning = member(model_record, "reasoning");
  const JsonValue* efforts = reasoning != nullptr ? member(*reasoning, "efforts") : nullptr;
  // Reasoning is switched off only where the model lists "none". Efforts of ["none", "low"] add
  // {"effort": "none"}, while ["low", "high"] leave the field out and the choice to the server.
  if (efforts != nullptr && efforts->is_array())
    for (const auto& effort : *efforts)
      if (effort.is_string() && effort.get_ref<const std::string&>() == "none") {
        body["reasoning"] = json::object_from_entries({{"effort", "none"}});
        break;
      }
  return body;
}

Result<std::string> reply_request_text(const JsonValue& body) {
  std::string text;
  try {
    text = json::write_json_compact(body);
  } catch (const std::exception&) {
    // Turned into an ordinary error, so callers have only the Result to look at.
    return std::unexpected(invalid_data_error());
  }
  // Measured on the written JSON, where escapes count too: a line break in a message takes two
  // bytes.
  if (text.size() > kMaxReplyRequestBytes) return base::fail("CONVERSATION_TOO_LARGE");
  return text;
}

bool server_streams_replies(const JsonValue& discovery) {
  const JsonValue* capabilities = member(discovery, "capabilities");
  const JsonValue* responses =
      capabilities != nullptr ? member(*capabilities, "responses") : nullptr;
  const std::string* streaming =
      responses != nullptr ? text_member(*responses, "streaming") : nullptr;
  // A missing level or any other value means no, and the reply is then asked for in one piece.
  return streaming != nullptr && *streaming == "incremental_output_events";
}

// Keeps a reference: the message must outlive this object, and take_event writes straight into it.
StreamedReply::StreamedReply(store::ChatMessage& message, Clock::time_point started)
    : message_(message), last_flush_(started) {}

Result<bool> StreamedReply::take_event(std::string_view data, Clock::time_point now) {
  // Empty data is no event, so it uses up no sequence number.
  if (data.empty()) return false;
  json::ReadOptions options;
  options.max_depth = transport::kMaxReplyDepth;
  auto event = json::read_json_bytes<JsonValue>(data, options);
  if (!event) return std::unexpected(invalid_data_error());
  const auto sequence = whole_number(member(*event, "sequence_number"), 0);
  // Numbers must follow without a gap or a repeat, so no piece of text is lost or added twice:
  // where 4 is due, both 3 and 5 fail. Any event after the terminal one fails as well.
  if (!sequence || *sequence != next_sequence_ || terminal_)
    return base::fail("INVALID_RESPONSE_STREAM");
  // Advanced before the type is looked at, because events that are ignored below are numbered too.
  ++next_sequence_;
  const std::string* type = text_member(*event, "type");
  if (type == nullptr) return false;
  if (*type == "response.output_text.delta") {
    const std::string* delta = text_member(*event, "delta");
    if (delta == nullptr) return base::fail("INVALID_RESPONSE_STREAM");
    // Tested before appending, so the message never holds more than the limit.
    if (message_.text.size() + delta->size() > kMaxReplyTextBytes)
      return base::fail("RESPONSE_TOO_LARGE");
    message_.text += *delta;
    message_.status = "responding";
    // True asks the caller to write and announce now. With the last flush at 1000 ms and an
    // interval of 80 ms, text at 1050 ms waits and text at 1090 ms is due.
    return now - last_flush_ >= kReplyFlushInterval;
  }
  if (*type == "response.completed" || *type == "response.incomplete") {
    // Moved out of the event, not copied: it holds the whole text once more.
    const auto response = event->find("response");
    // An event without a response still ends the stream; the null left in its place is for
    // finish_response to judge.
    terminal_ = response != event->end() ? std::move(*response) : JsonValue();
    return false;
  }
  if (*type == "response.failed") {
    const JsonValue* response = member(*event, "response");
    const JsonValue* error = response != nullptr ? member(*response, "error") : nullptr;
    const std::string* failure = error != nullptr ? text_member(*error, "code") : nullptr;
    // The server's own code is used when it gives one as text, otherwise the general one.
    return std::unexpected(failure != nullptr ? error_from_code(*failure)
                                              : error_from_code("GENERATION_FAILED"));
  }
  // Other event types are passed over, so a stream may carry kinds that are not handled here.
  return false;
}

Result<void> finish_response(store::ChatMessage& message, const JsonValue& response,
                             bool streamed) {
  std::string text = KORVEL_TRY(transport::read_response_output(response));
  // The pieces gathered from the stream must add up to the final text exactly: "Hel" and "lo" need
  // "Hello". If no text was streamed, the final text is taken as it is.
  if (streamed && !message.text.empty() && text != message.text)
    return base::fail("INVALID_RESPONSE_STREAM");
  if (text.size() > kMaxReplyTextBytes) return base::fail("RESPONSE_TOO_LARGE");
  // Set before the status is judged, so the text stays in the message even when the reply then
  // ends as GENERATION_FAILED.
  message.text = std::move(text);
  const std::string* status = text_member(response, "status");
  if (status != nullptr && *status == "completed") {
    message.status = "completed";
    message.error.reset();
    return {};
  }
  if (status != nullptr && *status == "incomplete") {
    message.status = "incomplete";
    // Reported as a success with a note: run_reply must not turn it into "failed", and the text
    // received is kept.
    message.error = "OUTPUT_BUDGET_REACHED";
    return {};
  }
  return base::fail("GENERATION_FAILED");
}

JsonValue chat_event(const store::ChatMessage& message, bool terminal) {
  JsonValue payload = JsonValue::object();
  payload["type"] = "message";
  payload["message"] = store::message_to_json(message);
  // Left out of all other events instead of being sent as false.
  if (terminal) payload["terminal"] = true;
  JsonValue event = JsonValue::object();
  event["event"] = "chat:event";
  event["payload"] = std::move(payload);
  return event;
}

asio::awaitable<void> run_reply(ReplyTask task) {
  // The task was taken by value, so it lives in this coroutine's frame and both references hold
  // across every wait.
  Backend& backend = *task.backend;
  store::ChatMessage& message = task.message;
  Result<void> outcome;
  try {
    auto streaming = stream_response(task);
    outcome = co_await std::move(streaming);
  } catch (const std::exception&) {
    // Nothing of ours throws on purpose; the message still ends and the chat is freed.
    outcome = std::unexpected(invalid_data_error());
  }
  if (!outcome) {
    // After a cancel, whatever error came back counts as an interruption. Text gathered so far
    // stays in the message either way.
    message.status = task.token.is_cancelled() ? "interrupted" : "failed";
    message.error = outcome.error().code;
  }
  if (auto written = store::update_assistant_message(*backend.store, message); !written) {
    // The copy is made before the status changes below, so it keeps the outcome the reply really
    // had.
    backend.unwritten_replies.lock()->push_back(message);
    backend.history_write_failed = true;
    // For the announcement only: the kept copy is what the close writes again.
    message.status = "failed";
    message.error = written.error().code;
  }
  // Freed after the final write, so that no other action on the chat meets a half-finished
  // message, and before the announcement, so that a listener who acts on the terminal event does
  // not find the chat busy.
  backend.replying.lock()->erase(message.chat_id);
  announce(backend, message, true);
}

bool write_unwritten_replies(Backend& backend) {
  std::vector<store::ChatMessage> pending;
  // The list is taken out in one short lock, so replies that end during the writes below can still
  // add theirs.
  pending.swap(*backend.unwritten_replies.lock());
  // False here as well: true is given only when there was something to write and all of it went
  // through.
  if (pending.empty()) return false;
  std::vector<store::ChatMessage> left;
  for (auto& message : pending)
    if (!store::update_assistant_message(*backend.store, message))
      left.push_back(std::move(message));
  const bool all_written = left.empty();
  // Failed messages are added back to the list instead of replacing it, because new ones may have
  // come in meanwhile.
  auto unwritten = backend.unwritten_replies.lock();
  for (auto& message : left)
    unwritten->push_back(std::move(message));
  return all_written;
}

}  // namespace korvel::chat::application

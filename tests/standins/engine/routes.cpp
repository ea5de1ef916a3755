#include "routes.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "conversation.hpp"
#include "knobs.hpp"
#include "korvel/base/http/error_body.hpp"

namespace korvel::standin {
namespace {

namespace asio = boost::asio;
namespace http = base::http;
using base::json::write_json_compact;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kJson = "application/json; charset=utf-8";

http::Response answer(unsigned status, const JsonValue& body) {
  return http::Response(static_cast<http::beast_http::status>(status), write_json_compact(body),
                        kJson);
}

// The error form of the engine's own refusals (authentication, loading, unknown route).
http::Response engine_error(unsigned status, std::string_view message, std::string_view type) {
  using base::json::object_from_entries;
  // The HTTP status is repeated as "code" inside the error object, so a 401 answer also carries
  // 401 in its body.
  return answer(status, object_from_entries({{"error", object_from_entries({{"message", message},
                                                                            {"type", type},
                                                                            {"code", status}})}}));
}

http::Response loading() {
  return engine_error(503, "Loading model", "unavailable_error");
}

// A moment already past completes without delay, so a reply that has fallen behind catches up.
asio::awaitable<void> wait_until(Clock::time_point when) {
  asio::steady_timer timer(co_await asio::this_coro::executor, when);
  co_await timer.async_wait(asio::use_awaitable);
}

// Only the calling coroutine is suspended; the io_context goes on serving other requests.
asio::awaitable<void> wait_forever() {
  co_await wait_until(Clock::time_point::max());
}

// A fixed delay wins over a rate. 50 tokens per second give 20 ms each; with neither set, the
// tokens are not spaced at all.
double token_ms(const Knobs& knobs) {
  if (knobs.token_delay_ms > 0) return knobs.token_delay_ms;
  if (knobs.tokens_per_second > 0) return 1000.0 / knobs.tokens_per_second;
  return 0;
}

// Goes through a floating-point duration so that a part of a millisecond, as in 2.5, is not lost
// before the conversion to clock ticks.
Clock::duration milliseconds(double ms) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms));
}

// The whole header value must match, including the capital in "Bearer" and the single space. The
// result both goes into the log entry and decides in handle whether the request goes on.
std::string auth_form(const http::Request& request, const std::vector<std::string>& keys) {
  const auto& header = request.header();
  const auto found = header.find(http::beast_http::field::authorization);
  if (found == header.end()) return "missing";
  const std::string_view value(found->value().data(), found->value().size());
  for (const auto& key : keys) {
    if (value == "Bearer " + key) return "bearer";
  }
  return "wrong";
}

// Marks the slot busy with one task while it lives.
class SlotUse {
 public:
  // state_ must stay declared before task_: members are initialised in declaration order, and
  // task_ takes its number through the pointer just moved into state_.
  SlotUse(std::shared_ptr<EngineState> state, const ReplyPlan& plan, Clock::duration prompt_time)
      : state_(std::move(state)), task_(state_->tasks++) {
    SlotState& slot = state_->slot;
    // Starts from an empty slot so that the decoded count of the previous reply does not carry
    // over. There is one slot, so a newer task takes it over even while an older one still runs.
    slot = SlotState{};
    slot.processing = true;
    slot.id_task = task_;
    slot.prompt_tokens = plan.prompt_tokens;
    slot.max_tokens = plan.max_tokens;
    slot.stream = plan.stream;
    slot.prompt_started = Clock::now();
    slot.prompt_time = prompt_time;
    slot.planned = plan.tokens.size();
  }
  ~SlotUse() {
    // If tasks 4 and 5 overlap, the slot shows 5, and the end of 4 must not mark it idle. decoded
    // makes the same check before it changes the count.
    if (state_->slot.id_task == task_) state_->slot.processing = false;
  }
  SlotUse(const SlotUse&) = delete;
  SlotUse& operator=(const SlotUse&) = delete;

  Clock::time_point generation_start() const {
    return state_->slot.prompt_started + state_->slot.prompt_time;
  }
  void decoded(std::uint64_t count) {
    if (state_->slot.id_task == task_) state_->slot.decoded = count;
  }

 private:
  std::shared_ptr<EngineState> state_;
  std::uint64_t task_;
};

// One step of a streamed reply. Only events with a token number are paced; cut and hang carry no
// text.
struct Event {
  enum class Action { send, cut, hang };
  std::string text;
  Action action = Action::send;
  std::optional<std::uint64_t> token;  // its number, for a token event

  static Event send(std::string text, std::optional<std::uint64_t> token = std::nullopt) {
    return Event{std::move(text), Action::send, token};
  }
  static Event stop(Action action) { return Event{"", action, std::nullopt}; }
};

// The events of a streamed reply, framed and cut as the knobs say.
std::vector<Event> stream_events(const ReplyPlan& plan, const Knobs& knobs) {
  const StreamKnob& shape = knobs.stream;
  // A blank line ends an event in a server-sent event stream, hence the doubled line break.
  const std::string end = shape.crlf ? "\r\n\r\n" : "\n\n";
  std::vector<Event> out;
  std::uint64_t tokens = 0;
  bool first = true;
  for (const Chunk& chunk : stream_chunks(plan, token_ms(knobs))) {
    // The first chunk goes out before any planned failure is considered, so a count of 0 does not
    // act ahead of it.
    if (!first) {
      if (shape.error_after && tokens == *shape.error_after) {
        const JsonValue error = request_error(500, "stand-in stream failure", "server_error");
        out.push_back(Event::send(event_text(error, 0) + end));
        return out;
      }
      // The count is of tokens already queued: with cut_after 2, tokens 0 and 1 are sent and the
      // cut takes the place of the next chunk. A count the reply never reaches has no effect. If
      // several knobs name the same count, error comes before cut and cut before hang, and each
      // leaves out the rest along with "[DONE]".
      if (shape.cut_after && tokens == *shape.cut_after) {
        out.push_back(Event::stop(Event::Action::cut));
        return out;
      }
      if (shape.hang_after && tokens == *shape.hang_after) {
        out.push_back(Event::stop(Event::Action::hang));
        return out;
      }
    }
    first = false;
    if (chunk.token) {
      // Token numbers start at 0, and ChatStream derives each deadline from them. The event_bytes
      // knob applies to token chunks only; the others pass 0.
      out.push_back(Event::send(event_text(chunk.value, shape.event_bytes) + end, tokens));
      ++tokens;
    } else {
      out.push_back(Event::send(event_text(chunk.value, 0) + end));
    }
  }
  if (shape.done) out.push_back(Event::send("data: [DONE]" + end));
  return out;
}

// Plays the prepared events, one for each call of next. It owns the SlotUse, so the slot stays
// busy until the stream is destroyed, not just until chat returns.
class ChatStream final : public http::StreamBody {
 public:
  ChatStream(std::unique_ptr<SlotUse> slot, std::vector<Event> events, Clock::duration token_time,
             const RequestLog* first_token_log)
      : slot_(std::move(slot)),
        events_(std::move(events)),
        token_time_(token_time),
        first_token_log_(first_token_log) {}

  asio::awaitable<std::optional<std::string>> next() override {
    if (at_ == events_.size()) co_return std::nullopt;
    Event& event = events_[at_];
    // The first event waits for the end of the prompt phase whatever its kind. Later events
    // without a token follow as soon as they are asked for.
    if (at_ == 0) co_await wait_until(slot_->generation_start());
    ++at_;
    if (event.token) {
      // Counted from the start of generation rather than from the previous event, so small delays
      // do not add up. At 20 ms a token, token 0 is due after 20 ms and token 4 after 100 ms.
      co_await wait_until(slot_->generation_start() +
                          token_time_ * static_cast<long>(*event.token + 1));
      slot_->decoded(*event.token + 1);
      // Logs the steady clock's own reading, taken just before the first token's text is handed
      // over. The pointer is null when the knob is off.
      if (*event.token == 0 && first_token_log_ != nullptr) {
        JsonValue entry = JsonValue::object();
        entry["first_token_ns"] =
            static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
        first_token_log_->write(entry);
      }
    }
    switch (event.action) {
      case Event::Action::send:
        co_return std::move(event.text);
      case Event::Action::cut:
        // The connection ends without the last chunk.
        throw std::runtime_error("stream cut");
      case Event::Action::hang:
        co_await wait_forever();
        co_return std::nullopt;
    }
    co_return std::nullopt;
  }

 private:
  std::unique_ptr<SlotUse> slot_;
  std::vector<Event> events_;
  Clock::duration token_time_;
  const RequestLog* first_token_log_;
  std::size_t at_ = 0;
};

JsonValue slots_json(const EngineState& state) {
  const SlotState& slot = state.slot;
  JsonValue one = JsonValue::object();
  one["id"] = 0u;
  one["n_ctx"] = state.options.ctx_size;
  one["speculative"] = false;
  one["is_processing"] = slot.processing;
  // An idle slot reports only the four members above; task, prompt and token figures appear while
  // a reply is running.
  if (slot.processing) {
    const auto now = Clock::now();
    std::uint64_t processed = slot.prompt_tokens;
    // Progress through the prompt grows evenly with time: 250 ms into a 1000 ms phase, 50 of 200
    // tokens count as processed, and never fewer than 1. With a prompt time of zero this branch is
    // not entered, so there is no division by zero.
    if (now < slot.prompt_started + slot.prompt_time) {
      const double part = std::chrono::duration<double>(now - slot.prompt_started) /
                          std::chrono::duration<double>(slot.prompt_time);
      processed = std::max<std::uint64_t>(
          1, static_cast<std::uint64_t>(part * static_cast<double>(slot.prompt_tokens)));
    }
    one["id_task"] = slot.id_task;
    one["n_prompt_tokens"] = slot.prompt_tokens;
    one["n_prompt_tokens_processed"] = processed;
    one["n_prompt_tokens_cache"] = 0u;
    JsonValue params = JsonValue::object();
    params["max_tokens"] = slot.max_tokens;
    params["n_predict"] = slot.max_tokens;
    params["stream"] = slot.stream;
    one["params"] = std::move(params);
    JsonValue next = JsonValue::object();
    next["has_next_token"] = true;
    next["has_new_line"] = false;
    // Measured against the planned reply, not max_tokens: with 10 planned and 3 decoded, 7 remain.
    next["n_remain"] = slot.planned - slot.decoded;
    next["n_decoded"] = slot.decoded;
    one["next_token"] = JsonValue::array({std::move(next)});
  }
  return JsonValue::array({std::move(one)});
}

JsonValue props_json(const EngineState& state) {
  const EngineOptions& options = state.options;
  JsonValue params = JsonValue::object();
  params["seed"] = 4294967295u;
  params["temperature"] = 0.8;
  params["max_tokens"] = -1;
  params["n_predict"] = -1;
  params["stream"] = false;
  JsonValue settings = JsonValue::object();
  settings["params"] = std::move(params);
  settings["n_ctx"] = options.ctx_size;
  JsonValue modalities = JsonValue::object();
  // Vision is reported exactly when a projector was given, the same condition under which
  // input_tokens_route accepts images.
  modalities["vision"] = options.mmproj.has_value();
  modalities["video"] = false;
  modalities["audio"] = false;
  JsonValue out = JsonValue::object();
  out["default_generation_settings"] = std::move(settings);
  out["total_slots"] = 1u;
  out["model_alias"] = options.alias;
  out["model_path"] = options.model;
  out["modalities"] = std::move(modalities);
  out["media_marker"] = kMediaMarker;
  out["endpoint_slots"] = true;
  out["endpoint_props"] = false;
  out["endpoint_metrics"] = false;
  out["chat_template"] = state.chat_template;
  out["bos_token"] = "<s>";
  out["eos_token"] = "<|im_end|>";
  out["build_info"] = "standin";
  out["is_sleeping"] = false;
  return out;
}

http::Response refused(const Refusal& refusal) {
  return answer(refusal.status, refusal.body);
}

asio::awaitable<http::Response> chat(std::shared_ptr<EngineState> state, const JsonValue& body,
                                     std::string_view raw, const Knobs& knobs) {
  const EngineFacts facts{state->options.alias, state->options.ctx_size,
                          state->options.mmproj.has_value()};
  auto plan = plan_reply(body, raw, facts, knobs);
  if (!plan) co_return refused(plan.error());
  const double ms = token_ms(knobs);
  // Taken only after the plan is accepted, so a refused request neither uses up a task number nor
  // disturbs the slot.
  auto slot =
      std::make_unique<SlotUse>(state, *plan, milliseconds(static_cast<double>(knobs.prompt_ms)));
  if (plan->stream) {
    http::Response response(http::beast_http::status::ok);
    response.headers.set(http::beast_http::field::content_type, "text/event-stream");
    response.headers.set("X-Accel-Buffering", "no");
    // The events are worked out now and the slot is handed over, because the stream outlives this
    // coroutine and the knobs it refers to.
    response.stream =
        std::make_unique<ChatStream>(std::move(slot), stream_events(*plan, knobs), milliseconds(ms),
                                     knobs.stream.log_first_token ? state->log : nullptr);
    co_return response;
  }
  const auto start = slot->generation_start();
  co_await wait_until(start);
  // k is the number of tokens already decoded, so hang_after 2 decodes two and then stalls with
  // the slot still busy.
  for (std::uint64_t k = 0; k < plan->tokens.size(); ++k) {
    if (knobs.stream.hang_after && k == *knobs.stream.hang_after) co_await wait_forever();
    co_await wait_until(start + milliseconds(ms) * static_cast<long>(k + 1));
    slot->decoded(k + 1);
  }
  // The loop stops before k reaches the token count. This covers hang_after equal to that count:
  // with 5 tokens and hang_after 5, all are decoded but no answer is sent.
  if (knobs.stream.hang_after && plan->tokens.size() == *knobs.stream.hang_after)
    co_await wait_forever();
  co_return http::Response(http::beast_http::status::ok, whole_reply(*plan, ms, knobs.body_bytes),
                           kJson);
}

http::Response tokenize_route(const JsonValue& body) {
  const auto content = body.is_object() ? body.find("content") : body.end();
  // The order matters: a body that is not an object, or has no "content", is caught before the
  // iterator is dereferenced.
  if (!body.is_object() || content == body.end() || !content->is_string())
    return refused({400, request_error(400, "'content' is required", "invalid_request_error")});
  // A flag that is absent or not a boolean takes its default instead of causing a refusal.
  const auto flag = [&](const char* key, bool fallback) {
    const auto found = body.find(key);
    return found != body.end() && found->is_boolean() ? found->get<bool>() : fallback;
  };
  JsonValue tokens = JsonValue::array();
  for (const auto token : tokenize(content->get<std::string>(), flag("add_special", false),
                                   flag("parse_special", true)))
    tokens.push_back(token);
  JsonValue out = JsonValue::object();
  out["tokens"] = std::move(tokens);
  return answer(200, out);
}

http::Response apply_template_route(const JsonValue& body) {
  bool generation = true;
  if (body.is_object()) {
    const auto found = body.find("add_generation_prompt");
    if (found != body.end() && found->is_boolean()) generation = found->get<bool>();
  }
  auto prompt = render_prompt(body, generation);
  if (!prompt) return refused(prompt.error());
  JsonValue out = JsonValue::object();
  out["prompt"] = prompt->text;
  return answer(200, out);
}

http::Response input_tokens_route(const EngineState& state, const JsonValue& body) {
  // Counts with the generation prompt included, whatever the body says; apply_template_route lets
  // the body turn it off.
  auto prompt = render_prompt(body, true);
  if (!prompt) return refused(prompt.error());
  if (prompt->images > 0 && !state.options.mmproj) {
    return refused({400, request_error(400, "image input is not supported by this model",
                                       "invalid_request_error")});
  }
  JsonValue out = JsonValue::object();
  out["input_tokens"] = count_prompt(*prompt);
  out["object"] = "response.input_tokens";
  return answer(200, out);
}

asio::awaitable<http::Response> handle(std::shared_ptr<EngineState> state, http::Request& request) {
  // A body that cannot be read is answered at once, before the log entry is written and the key is
  // checked.
  if (auto read = co_await request.read_body(); !read) co_return http::error_response(read.error());
  const std::string_view path = request.path();
  const std::string auth = auth_form(request, state->keys);

  JsonValue entry = JsonValue::object();
  entry["method"] = request.method_text();
  entry["path"] = request.target();
  entry["auth"] = auth;
  std::optional<JsonValue> body;
  // JSON that does not parse is not refused yet. It is logged as text and leaves body unset, so
  // the key, the fixed answers and the routes without a body still come first.
  if (!request.body().empty()) {
    auto parsed = base::json::read_json_bytes<JsonValue>(request.body());
    if (parsed) {
      body = std::move(*parsed);
      entry["body"] = *body;
    } else {
      entry["body_text"] = request.body();
    }
  }
  // Written before the key check so that tests can also see requests with a wrong or missing key.
  state->log->write(entry);

  if (auth != "bearer") co_return engine_error(401, "Invalid API Key", "authentication_error");
  // Read again for every request that has the right key, so a test can change the behaviour of a
  // running engine by rewriting the file.
  auto knobs = read_knobs(state->knob_file);
  if (!knobs) co_return answer(500, request_error(500, knobs.error(), "server_error"));

  // Matched by path alone, whatever the method, and ahead of the ready check, so a fixed answer is
  // given even during loading. JSON wins over text, and with neither the body is empty.
  if (const auto fixed = knobs->routes.find(std::string(path)); fixed != knobs->routes.end()) {
    const RouteKnob& route = fixed->second;
    co_return http::Response(static_cast<http::beast_http::status>(route.status),
                             route.json ? write_json_compact(*route.json) : route.text.value_or(""),
                             kJson);
  }

  const auto method = request.method();
  const bool get = method == http::beast_http::verb::get;
  const bool post = method == http::beast_http::verb::post;
  if (get && path == "/health") {
    // Comes before the ready check, so the health route hangs during loading as well.
    if (knobs->hang_health) co_await wait_forever();
    if (!state->ready) co_return loading();
    JsonValue ok = JsonValue::object();
    ok["status"] = "ok";
    co_return answer(200, ok);
  }
  if (!state->ready) co_return loading();
  if (get && path == "/props") co_return answer(200, props_json(*state));
  if (get && path == "/slots") co_return answer(200, slots_json(*state));

  // The method is part of the test, so a GET on "/tokenize" gets the same 404 as an unknown path.
  const bool known =
      post && (path == "/v1/chat/completions" || path == "/tokenize" || path == "/apply-template" ||
               path == "/v1/chat/completions/input_tokens");
  if (!known) co_return engine_error(404, "File Not Found", "not_found_error");
  if (!body) {
    const std::string message = request.body().empty() ? "empty request body" : "parse error";
    co_return answer(500, request_error(500, message, "server_error"));
  }
  if (path == "/tokenize") co_return tokenize_route(*body);
  if (path == "/apply-template") co_return apply_template_route(*body);
  if (path == "/v1/chat/completions/input_tokens") co_return input_tokens_route(*state, *body);
  // The body and knobs are passed by reference; they live in this coroutine's frame, which lasts
  // while chat is awaited.
  co_return co_await chat(state, *body, request.body(), *knobs);
}

}  // namespace

// handle takes the pointer by value, so each running request keeps its own share of the state.
http::Handler engine_handler(std::shared_ptr<EngineState> state) {
  return [state = std::move(state)](http::Request& request) { return handle(state, request); };
}

}  // namespace korvel::standin

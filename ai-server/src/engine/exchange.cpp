#include "korvel/server/engine/exchange.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korvel/base/async/run_on.hpp"
#include "korvel/base/saturating.hpp"
#include "korvel/base/utf8.hpp"
#include "korvel/server/capability_knowledge/effective.hpp"
#include "korvel/server/capability_knowledge/engine_body.hpp"
#include "korvel/server/engine/backend_selection.hpp"
#include "korvel/server/engine/engine_requests.hpp"
#include "korvel/server/engine/event_splitter.hpp"
#include "korvel/server/engine/generation_metrics.hpp"
#include "korvel/server/engine/output_text.hpp"
#include "korvel/server/engine/processes.hpp"
#include "korvel/server/targets/identity.hpp"

namespace korvel::server::engine {
namespace {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using base::json::JsonValue;

constexpr std::uint32_t automatic_context_floor = 512;
constexpr std::chrono::milliseconds stream_linger{4};

// The data of one event: its payloads joined with "\n", as collect_sse_data finds them. A
// view into `event` when there is one payload, as an engine sends each chunk, else into
// `joined`: no copy of every token's chunk.
std::string_view event_data(std::string_view event, std::string& joined) {
  if (event.ends_with('\r')) event.remove_suffix(1);
  std::string_view first;
  std::size_t count = 0;
  for_each_event_data(event, [&](std::string_view payload) {
    if (count == 0) {
      first = payload;
    } else {
      if (count == 1) joined.assign(first);
      joined += '\n';
      joined += payload;
    }
    ++count;
  });
  return count > 1 ? std::string_view(joined) : first;
}

// One piece of the engine's stream: its complete events taken out of the splitter into
// `ready`, in order. True once "[DONE]" came.
base::Result<bool> take_events(EventSplitter& splitter, std::vector<JsonValue>& ready) {
  for (;;) {
    const auto event = KORVEL_TRY(splitter.next());
    if (!event) return false;
    if (!base::is_valid_utf8(*event)) return base::fail("INVALID_ENGINE_STREAM", 503);
    std::string joined;
    const std::string_view data = event_data(*event, joined);
    if (data.empty()) continue;
    if (data == "[DONE]") return true;
    auto value = base::json::read_json_bytes<JsonValue>(data);
    if (!value) return base::fail("INVALID_ENGINE_STREAM", 503);
    if (value->is_object() && value->contains("error"))
      return base::fail("ENGINE_STREAM_FAILED", 503);
    ready.push_back(std::move(*value));
  }
}

// Reads a streamed answer as its bytes arrive. The chunks of each piece that arrived go to
// the sink together, before the next piece is awaited; those before a fault go too, as they
// were already complete.
//
// An engine writes each token on its own. While they come faster than one per
// `stream_linger`, the next read waits that long first, so the tokens that arrived meanwhile
// are read, stored and relayed in one go: per token, a wake-up, a lock and a send would cost
// more than the engine's own work. A slower stream and the first token are never held: an
// engine opens its stream with a chunk that only names the role, so nothing waits before
// the chunk after it has gone on. The pause is far below what a reader of the stream can see,
// and long enough that an engine streaming thousands of tokens a second is read a dozen or
// more at a time. Every stream starts without a pause and decides it from its own pieces.
asio::awaitable<base::Result<void>> read_stream(base::http::ClientStream& answer,
                                                ExchangeSink& sink) {
  using std::chrono::steady_clock;
  // The role chunk and the first token.
  constexpr std::size_t unheld_chunks = 2;
  EventSplitter splitter(stream_event_limit);
  std::uint64_t received = 0;
  std::size_t relayed = 0;  // chunks passed on so far
  bool done = false;
  bool fast = false;  // the last piece came sooner than `stream_linger` after its read began
  std::optional<asio::steady_timer> linger;
  while (!done) {
    if (fast && relayed >= unheld_chunks) {
      // The tokens that arrive meanwhile are read together after the pause; they need not
      // wake this thread one by one.
      answer.hold_wakeups();
      if (!linger) linger.emplace(co_await asio::this_coro::executor);
      linger->expires_after(stream_linger);
      const auto [waited] = co_await linger->async_wait(asio::as_tuple(asio::use_awaitable));
      // Cancelled: the run that wanted this stream has ended.
      if (waited) co_return base::fail("ENGINE_STREAM_INTERRUPTED", 503);
    }
    const steady_clock::time_point asked = steady_clock::now();
    auto piece = co_await answer.next();
    fast = steady_clock::now() - asked < stream_linger;
    if (!piece) co_return base::fail("ENGINE_STREAM_INTERRUPTED", 503);
    if (!*piece) break;
    received = base::saturating_add(received, (*piece)->size());
    if (received > chat_reply_limit) co_return base::fail("RESULT_TOO_LARGE", 503);
    splitter.append(**piece);
    std::vector<JsonValue> ready;
    const auto taken = take_events(splitter, ready);
    relayed += ready.size();
    if (!ready.empty()) KORVEL_CO_CHECK(sink.chunks(std::move(ready)));
    if (!taken) co_return std::unexpected(taken.error());
    done = *taken;
  }
  if (!done) co_return base::fail("ENGINE_STREAM_INTERRUPTED", 503);
  co_return base::Result<void>();
}

// A member that is absent, null or a text.
bool text_or_null(const JsonValue& object, std::string_view key) {
  const JsonValue* value = base::json::find_member(object, key);
  return value == nullptr || value->is_null() || value->is_string();
}

// A tool call of a whole reply: a text `id`, the type "function" when one is given, and a
// `function` object whose `name` and `arguments` are texts.
bool well_formed_call(const JsonValue& call) {
  if (!call.is_object()) return false;
  const JsonValue* id = base::json::find_member(call, "id");
  const JsonValue* type = base::json::find_member(call, "type");
  const JsonValue* function = base::json::find_member(call, "function");
  if (id == nullptr || !id->is_string()) return false;
  if (type != nullptr && !(type->is_string() && type->get_ref<const std::string&>() == "function"))
    return false;
  if (function == nullptr || !function->is_object()) return false;
  const JsonValue* name = base::json::find_member(*function, "name");
  const JsonValue* arguments = base::json::find_member(*function, "arguments");
  return name != nullptr && name->is_string() && arguments != nullptr && arguments->is_string();
}

// A whole reply of the chat route's shape: an object whose `choices` is a non-empty array of
// objects, the first holding a `message` object whose `content` is a text or null and whose
// `tool_calls`, when not null, is an array of well-formed calls. Anything else is the
// engine's fault, never passed on as an answer.
base::Result<void> check_whole_reply(const JsonValue& reply) {
  const auto fault = [] { return base::fail("INVALID_ENGINE_RESPONSE", 503); };
  const JsonValue* choices = base::json::find_member(reply, "choices");
  if (choices == nullptr || !choices->is_array() || choices->empty() ||
      !std::ranges::all_of(*choices, [](const JsonValue& choice) { return choice.is_object(); }))
    return fault();
  const JsonValue* message = base::json::find_member((*choices)[0], "message");
  if (message == nullptr || !message->is_object() || !text_or_null(*message, "content"))
    return fault();
  const JsonValue* calls = base::json::find_member(*message, "tool_calls");
  if (calls != nullptr && !calls->is_null() &&
      (!calls->is_array() || !std::ranges::all_of(*calls, well_formed_call)))
    return fault();
  return {};
}

// The engine's answer to the chat completion: its stream read into the sink as it comes
// (null), or the whole reply.
asio::awaitable<base::Result<JsonValue>> ask_engine(const EngineSlot& slot, Engines& engines,
                                                    std::string body, bool stream,
                                                    ExchangeSink& sink) {
  // Named, not made in the co_await operand (korvel/base/error.hpp).
  EngineCall call{beast_http::verb::post, "/v1/chat/completions", std::move(body), std::nullopt};
  KORVEL_CO_TRY_AWAIT(
      auto answer, co_await engine_request(engines, slot.base_url, slot.api_key, std::move(call)));
  KORVEL_CO_TRY(check_engine_status(answer.status()));
  if (stream) {
    KORVEL_CO_CHECK(co_await read_stream(answer, sink));
    co_return JsonValue();
  }
  KORVEL_CO_TRY_AWAIT(JsonValue reply, co_await read_bounded_reply(answer, chat_reply_limit));
  KORVEL_CO_TRY(check_whole_reply(reply));
  co_return reply;
}

}  // namespace

std::vector<std::string> collect_sse_data(std::string_view event) {
  if (event.ends_with('\r')) event.remove_suffix(1);
  return event_data_lines(event);
}

base::Result<targets::ExecutionTarget> target_with_context(const EngineSlot& slot, Engines& engines,
                                                           const targets::ExecutionTarget& target,
                                                           std::uint32_t context) {
  targets::ExecutionTarget launch = target;
  std::uint32_t running = 0;
  {
    auto resident = engines.resident.lock();
    if (const JsonValue* value = base::json::find_member(*resident, "context")) {
      if (const auto known = base::json::non_negative_integer(*value))
        running = static_cast<std::uint32_t>(*known);
    }
  }
  // The running engine serves this target but for its larger context: keep it.
  launch.profile.context = running;
  const std::string key = KORVEL_TRY(configuration_key(launch));
  launch.profile.context = running >= context && key == slot.configuration_key ? running : context;
  return launch;
}

asio::awaitable<base::Result<JsonValue>> exchange(Engines& engines, EngineSlot& slot,
                                                  ExchangeCall call, ExchangeSink& sink,
                                                  std::optional<asio::any_io_executor> reader) {
  const base::Clock& clock = engines.clock;
  const targets::ExecutionTarget& target = call.target;

  sink.loading();
  targets::ExecutionTarget launch = target;
  if (call.automatic_context)
    launch = KORVEL_CO_TRY(target_with_context(slot, engines, target, automatic_context_floor));
  KORVEL_CO_CHECK(co_await resolve_backend_device(slot, engines, launch));
  sink.loaded();

  KORVEL_CO_TRY_AWAIT(const std::uint64_t prompt,
                      co_await count_prompt_tokens(slot, engines, call.body));
  const std::uint64_t output = capability_knowledge::output_budget(call.request);
  const std::uint64_t margin = targets::context_safety_margin_tokens;
  constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  if (output > most - margin || prompt > most - margin - output)
    co_return base::fail("CONTEXT_EXCEEDED", 400);
  const std::uint64_t needed = prompt + output + margin;

  if (call.automatic_context && !call.count_only) {
    const std::uint32_t limit =
        std::min(targets::maximum_context(target.model), targets::automatic_context_limit);
    const std::uint32_t fitted = KORVEL_CO_TRY(targets::fit_context_window(needed, limit));
    launch = KORVEL_CO_TRY(target_with_context(slot, engines, target, fitted));
    // The fitted window is now the one asked for.
    KORVEL_CO_TRY(capability_knowledge::check_request_capabilities(
        launch.knowledge, launch.profile.context, call.request, {true, false}));
    KORVEL_CO_CHECK(co_await resolve_backend_device(slot, engines, launch));
  }

  targets::Execution execution;
  execution.model_fingerprint = targets::capability_identity(target);
  execution.model = target.model.id;
  execution.engine = target.engine.id;
  execution.backend = slot.backend.value_or("unknown");
  {
    auto resident = engines.resident.lock();
    const JsonValue* device = base::json::find_member(*resident, "device");
    if (device != nullptr && device->is_string()) execution.device = device->get<std::string>();
  }
  execution.profile_revision = target.profile.revision;
  execution.context = launch.profile.context;
  execution.observed_at = base::unix_now(clock);
  sink.started(execution);
  slot.last_use = clock.monotonic_now();

  const std::uint64_t context = launch.profile.context;
  if (call.count_only) {
    const bool exact = capability_knowledge::request_matches_tested_profile(
        target.knowledge, target.profile.context, call.request);
    if (!exact) co_return base::fail("COUNT_UNQUALIFIED", 400);
    JsonValue count = JsonValue::object();
    count["prompt_tokens"] = prompt;
    count["output_tokens"] = output;
    count["context"] = context;
    count["fits"] = needed <= context;
    count["exact"] = exact;
    co_return count;
  }
  if (needed > context) co_return base::fail("CONTEXT_EXCEEDED", 400);

  const auto executor = co_await asio::this_coro::executor;
  const GenerationGuard measuring =
      start_generation_metrics(executor, engines, slot.base_url, slot.api_key);
  std::string body_text = base::json::write_json_compact(call.body);
  auto asking = ask_engine(slot, engines, std::move(body_text), call.stream, sink);
  // Two statements, not a conditional over two co_awaits (korvel/base/error.hpp).
  base::Result<JsonValue> reply = base::fail("ENGINE_UNAVAILABLE", 503);
  if (reader) {
    reply = co_await base::run_on(*reader, std::move(asking));
  } else {
    reply = co_await std::move(asking);
  }
  slot.last_use = clock.monotonic_now();
  co_return reply;
}

}  // namespace korvel::server::engine

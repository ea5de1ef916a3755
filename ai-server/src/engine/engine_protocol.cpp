/*
 * Carries one chat or count job from a target and a request to the JSON value that becomes its
 * result. engine_chat_request settles which context to launch with, has the engine count the
 * prompt, checks that prompt, output budget and margin fit, and marks the job running. A count
 * ends there; a chat goes to the engine while the job table is written to disk. Streamed bytes
 * pass through the splitter and take_events, and for a responses request a converter, into the
 * job's events. The job table and the resident engine's record are shared, so each lock sits in a
 * short scope without a co_await.
 */
#include "korvel/server/engine/engine_protocol.hpp"

#include <limits>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "korvel/base/async/run_on.hpp"
#include "korvel/base/blocking.hpp"
#include "korvel/base/utf8.hpp"
#include "korvel/server/capability_knowledge/effective.hpp"
#include "korvel/server/capability_knowledge/engine_body.hpp"
#include "korvel/server/engine/backend_selection.hpp"
#include "korvel/server/engine/engine_requests.hpp"
#include "korvel/server/engine/event_splitter.hpp"
#include "korvel/server/engine/generation_metrics.hpp"
#include "korvel/server/engine/output_text.hpp"
#include "korvel/server/engine/processes.hpp"
#include "korvel/server/jobs/jobs_file.hpp"
#include "korvel/server/jobs/memory.hpp"
#include "korvel/server/responses/stream_conversion.hpp"
#include "korvel/server/targets/identity.hpp"

namespace korvel::server::engine {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
namespace beast_http = boost::beast::http;
using base::json::JsonValue;

// Asked for while the size of the prompt is still unknown, so that a matching engine already
// running with at least this much context is kept.
constexpr std::uint32_t automatic_context_floor = 512;

// An absent member and any value that is not a boolean, such as 1 or "true", count as false.
bool is_true(const JsonValue* value) {
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

// Shows "loading" as the phase of the calibration operation `id` and returns what it showed.
std::optional<std::string> show_loading(const state::AppState& state, std::string_view id) {
  auto records = state->records.lock();
  const auto found = records->operations.find(std::string(id));
  // With no such operation the caller gets nullopt and later has nothing to restore.
  if (found == records->operations.end()) return std::nullopt;
  return std::exchange(found->second.phase, "loading");
}

// Looks the operation up again, because the lock was released while the engine was being prepared
// and the record may be gone; the phase is then dropped.
void restore_phase(const state::AppState& state, std::string_view id, std::string phase) {
  auto records = state->records.lock();
  const auto found = records->operations.find(std::string(id));
  if (found != records->operations.end()) found->second.phase = std::move(phase);
}

// The job becomes running with its execution facts.
void mark_running(const state::AppState& state, std::string_view id,
                  const jobs::Execution& execution) {
  auto records = state->records.lock();
  if (jobs::Job* job = jobs::find_job(records->jobs, id)) {
    job->metadata.status = jobs::JobStatus::running;
    job->metadata.execution = execution;
    jobs::announce_job_change(*job);
  }
}

// Writes the job table as it stands, on the blocking pool.
asio::awaitable<base::Result<void>> store_jobs(const state::AppState& state) {
  try {
    // The lambda borrows `state`, which must stay alive until the pool has finished the write.
    co_return co_await base::run_blocking(base::blocking_pool(),
                                          [&] { return jobs::write_current_jobs(state); });
  } catch (const std::exception&) {
  }
  // Reached only after an exception, which thus becomes an ordinary error result for the callers.
  co_return base::fail("STORAGE_UNAVAILABLE", 500);
}

// The data of one event: its payloads joined with "\n".
std::string event_data(std::string_view event) {
  // Payloads "a" and "b" give "a\nb"; an event without payloads gives an empty text, which
  // take_events skips.
  const auto payloads = collect_sse_data(event);
  std::string data;
  for (std::size_t k = 0; k < payloads.size(); ++k) {
    if (k > 0) data += '\n';
    data += payloads[k];
  }
  return data;
}

// Stores events in the job under one lock and wakes its followers once.
void store_events(const state::AppState& state, std::string_view job_id,
                  std::vector<JsonValue>& events) {
  // Without new events there is no lock taken and no follower woken.
  if (events.empty()) return;
  {
    auto records = state->records.lock();
    if (jobs::Job* job = jobs::find_job(records->jobs, job_id)) {
      job->events.insert(job->events.end(), std::make_move_iterator(events.begin()),
                         std::make_move_iterator(events.end()));
      // Streams following the job take the new events now, not at their next poll.
      jobs::announce_job_change(*job);
    }
  }
  // Emptied even when the job was not found: read_stream reuses this vector, and leftovers would
  // be stored again with the next piece.
  events.clear();
}

// One piece of the engine's stream: its complete events taken out of the splitter into
// `ready`, in order. True once "[DONE]" came.
base::Result<bool> take_events(EventSplitter& splitter,
                               std::optional<responses::StreamConverter>& converter,
                               std::uint64_t& stored, std::vector<JsonValue>& ready,
                               JsonValue& chunks) {
  for (;;) {
    const auto event = KORVEL_TRY(splitter.next());
    // No complete event is left, which is no fault: the caller appends the next piece and calls
    // again.
    if (!event) return false;
    if (!base::is_valid_utf8(*event)) return base::fail("INVALID_ENGINE_STREAM", 503);
    const std::string data = event_data(*event);
    if (data.empty()) continue;
    // Compared before parsing, because this end mark is not JSON and would otherwise be reported
    // as an invalid stream.
    if (data == "[DONE]") return true;
    auto value = base::json::read_json_bytes<JsonValue>(data);
    if (!value) return base::fail("INVALID_ENGINE_STREAM", 503);
    // The HTTP status was sent before the stream began, so a later failure can only show up as an
    // event like this one.
    if (value->is_object() && value->contains("error"))
      return base::fail("ENGINE_STREAM_FAILED", 503);
    std::vector<JsonValue> events;
    if (converter) {
      events = KORVEL_TRY(responses::convert_stream_chunk(*converter, *value));
    } else {
      // Copied, not moved, because the same value is moved into `chunks` at the end of the loop.
      events.push_back(*value);
    }
    for (const JsonValue& event_value : events)
      stored = jobs::saturating_add(stored, jobs::value_size(event_value));
    // `stored` runs over the whole stream, not one piece, and saturates instead of wrapping back
    // below the limit. The check comes before the insert, so the events that cross the limit never
    // reach the job.
    if (stored > chat_reply_limit) return base::fail("RESULT_TOO_LARGE", 503);
    ready.insert(ready.end(), std::make_move_iterator(events.begin()),
                 std::make_move_iterator(events.end()));
    // Raw chunks are kept only without a converter, which otherwise supplies the final reply
    // itself.
    if (!converter) chunks.push_back(std::move(*value));
  }
}

// Reads a streamed chat answer as its bytes arrive. The events of each piece that arrived
// are stored in the job together, before the next piece is awaited; those before a fault
// are stored too, as they were already complete.
asio::awaitable<base::Result<JsonValue>> read_stream(base::http::ClientStream& answer,
                                                     const state::AppState& state,
                                                     std::string_view job_id, bool responses) {
  std::optional<responses::StreamConverter> converter;
  if (responses) converter = responses::new_stream_converter(std::string(job_id));
  EventSplitter splitter(stream_event_limit);
  // Raw bytes are counted here and the JSON size of the events in `stored`. Both are held to
  // chat_reply_limit, since converted events need not be the size of the bytes they came from.
  std::uint64_t received = 0;
  std::uint64_t stored = 0;
  bool done = false;
  JsonValue chunks = JsonValue::array();
  std::vector<JsonValue> ready;

  while (!done) {
    auto piece = co_await answer.next();
    if (!piece) co_return base::fail("ENGINE_STREAM_INTERRUPTED", 503);
    // The engine closed its stream; unless "[DONE]" came before, the check after the loop reports
    // this as an interruption.
    if (!*piece) break;
    received = jobs::saturating_add(received, (*piece)->size());
    if (received > chat_reply_limit) co_return base::fail("RESULT_TOO_LARGE", 503);
    splitter.append(**piece);
    const auto taken = take_events(splitter, converter, stored, ready, chunks);
    store_events(state, job_id, ready);
    if (!taken) co_return std::unexpected(taken.error());
    done = *taken;
  }
  if (!done) co_return base::fail("ENGINE_STREAM_INTERRUPTED", 503);

  JsonValue reply;
  if (converter) {
    KORVEL_CO_TRY_AWAIT(reply, responses::finish_stream_conversion(std::move(*converter)));
  } else {
    reply = JsonValue::object();
    reply["chunks"] = std::move(chunks);
  }
  // Measured once more as a whole, because wrapping or converting the chunks can give a size that
  // neither running total covered.
  if (jobs::value_size(reply) > chat_reply_limit) co_return base::fail("RESULT_TOO_LARGE", 503);
  co_return reply;
}

// The engine's answer to the chat request: its stream read into the job as it comes, or the
// whole reply.
asio::awaitable<base::Result<JsonValue>> ask_engine(const EngineSlot& slot,
                                                    const state::AppState& state,
                                                    std::string_view job_id,
                                                    const JsonValue& request, std::string body,
                                                    bool responses) {
  // Named: GCC 12 destroys temporaries inside a co_await operand twice.
  EngineCall call{beast_http::verb::post, "/v1/chat/completions", std::move(body), std::nullopt};
  KORVEL_CO_TRY_AWAIT(auto answer,
                      co_await engine_request(state, slot.base_url, slot.api_key, std::move(call)));
  // Checked before the body is read, so that an error page is never taken for a stream or a reply.
  KORVEL_CO_TRY(check_engine_status(answer.status()));
  if (is_true(base::json::find_member(request, "stream")))
    co_return co_await read_stream(answer, state, job_id, responses);
  KORVEL_CO_TRY_AWAIT(JsonValue reply, co_await read_bounded_reply(answer, chat_reply_limit));
  // The read was bounded in bytes; this bounds the parsed value by the same measure as the stored
  // events.
  if (jobs::value_size(reply) > chat_reply_limit) co_return base::fail("RESULT_TOO_LARGE", 503);
  co_return reply;
}

}  // namespace

// One trailing "\r" is cut off first, so that an event split from CRLF text does not carry it into
// its last line.
std::vector<std::string> collect_sse_data(std::string_view event) {
  if (event.ends_with('\r')) event.remove_suffix(1);
  return event_data_lines(event);
}

// Returns a copy of `target` that differs only in its context: the running engine's if that engine
// can serve the request, else `context`.
base::Result<targets::ExecutionTarget> target_with_context(const EngineSlot& slot,
                                                           const state::AppState& state,
                                                           const targets::ExecutionTarget& target,
                                                           std::uint32_t context) {
  targets::ExecutionTarget launch = target;
  // Stays 0 when the resident record has no usable context, which is below any positive request
  // and so selects `context`.
  std::uint32_t running = 0;
  {
    auto resident = state->resident_engine.lock();
    if (const JsonValue* value = base::json::find_member(*resident, "context")) {
      if (const auto known = base::json::non_negative_integer(*value))
        running = static_cast<std::uint32_t>(*known);
    }
  }
  // The running engine serves this target but for its larger context: keep it.
  launch.profile.context = running;
  // The key is made with the running context filled in, so a different context alone cannot cause
  // a mismatch; a mismatch then means that something else differs.
  const std::string key = KORVEL_TRY(configuration_key(launch));
  // With 8192 running, 512 asked for and equal keys the result is 8192. With 4096 running and 6000
  // asked for it is 6000.
  launch.profile.context = running >= context && key == slot.configuration_key ? running : context;
  return launch;
}

// The slot, state, target, request and both text views are borrowed across every suspension, so
// the caller must keep them alive until the coroutine has finished.
asio::awaitable<base::Result<JsonValue>> engine_chat_request(
    EngineSlot& slot, const state::AppState& state, std::string_view job_id, std::string_view kind,
    const targets::ExecutionTarget& target, const JsonValue& request,
    std::optional<asio::any_io_executor> reader) {
  const base::Clock& clock = state->clock;
  std::optional<std::string> shown_phase;
  if (slot.calibrating) shown_phase = show_loading(state, job_id);

  // The mere presence of this member selects the responses form; automatic context also needs its
  // "auto_context" to be true.
  const JsonValue* private_member = base::json::find_member(request, "_korvel_responses");
  const bool responses = private_member != nullptr;
  const bool automatic = private_member != nullptr &&
                         is_true(base::json::find_member(*private_member, "auto_context"));

  targets::ExecutionTarget launch = target;
  // First of two passes: the needed context depends on the token count, and only a ready engine
  // can give that. The floor accepts whichever matching engine is already running.
  if (automatic)
    launch = KORVEL_CO_TRY(target_with_context(slot, state, target, automatic_context_floor));
  KORVEL_CO_CHECK(co_await resolve_backend_device(slot, state, launch));
  if (shown_phase) restore_phase(state, job_id, std::move(*shown_phase));

  KORVEL_CO_TRY_AWAIT(const std::uint64_t prompt,
                      co_await count_prompt_tokens(slot, state, target, request));
  const std::uint64_t output = capability_knowledge::output_budget(request);
  const std::uint64_t margin = targets::context_safety_margin_tokens;
  constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  // Tests by subtraction, because the plain sum could wrap around and look small. The order
  // matters: the first test keeps the second one's subtraction from wrapping. If output equals
  // most - margin, only a prompt of 0 passes.
  if (output > most - margin || prompt > most - margin - output)
    co_return base::fail("CONTEXT_EXCEEDED", 400);
  const std::uint64_t needed = prompt + output + margin;

  // Second pass, now that the need is known. A count generates nothing, so it keeps the context of
  // the first pass.
  if (automatic && kind != "count") {
    const std::uint32_t limit =
        std::min(targets::maximum_context(target.model), targets::automatic_context_limit);
    const std::uint32_t fitted = KORVEL_CO_TRY(targets::fit_context_window(needed, limit));
    // May still keep a running engine with a larger context than the fitted one, so later steps
    // read the context from `launch`, not from `fitted`.
    launch = KORVEL_CO_TRY(target_with_context(slot, state, target, fitted));
    KORVEL_CO_TRY(capability_knowledge::check_request_capabilities(
        launch.knowledge, launch.profile.context, request, {true, false}));
    KORVEL_CO_CHECK(co_await resolve_backend_device(slot, state, launch));
  }

  jobs::Execution execution;
  // The identity comes from the requested target, but the context further down from `launch`,
  // which is what the engine really uses.
  execution.model_fingerprint = targets::capability_identity(target);
  execution.model = target.model.id;
  execution.engine = target.engine.id;
  execution.backend = slot.backend.value_or("unknown");
  {
    auto resident = state->resident_engine.lock();
    const JsonValue* device = base::json::find_member(*resident, "device");
    if (device != nullptr && device->is_string()) execution.device = device->get<std::string>();
  }
  execution.profile_revision = target.profile.revision;
  execution.context = launch.profile.context;
  execution.observed_at = base::unix_now(clock);
  mark_running(state, job_id, execution);
  slot.last_use = clock.monotonic_now();

  const std::uint64_t context = launch.profile.context;
  // Only a request that will reach the engine may leave its disk write to run beside the answer.
  // Counts and oversized requests return early, so their record is written here first.
  const bool generates = kind != "count" && needed <= context;
  if (!generates) KORVEL_CO_CHECK(co_await store_jobs(state));
  if (kind == "count") {
    const bool exact = capability_knowledge::request_matches_tested_profile(
        target.knowledge, target.profile.context, request);
    // Only a responses count is refused for this; a plain count is returned with "exact" false.
    if (responses && !exact) co_return base::fail("COUNT_UNQUALIFIED", 400);
    JsonValue count = JsonValue::object();
    count["prompt_tokens"] = prompt;
    count["output_tokens"] = output;
    count["context"] = context;
    // The margin is part of the need: with a context of 4096, a prompt of 3000 and an output
    // budget of 1000 fit only while the margin is at most 96.
    count["fits"] = needed <= context;
    count["exact"] = exact;
    co_return count;
  }
  if (needed > context) co_return base::fail("CONTEXT_EXCEEDED", 400);

  const auto executor = co_await asio::this_coro::executor;
  // Lives until this coroutine returns, so the measuring spans the whole answer.
  const GenerationGuard measuring =
      start_generation_metrics(executor, state, slot.base_url, slot.api_key);
  JsonValue body = capability_knowledge::build_engine_body(target.knowledge, request);
  // This member steers the server alone and is taken out of the engine's copy; `request` keeps it
  // for the shaping below.
  base::json::remove_member_moving_last(body, "_korvel_responses");
  // The running record is written while the engine answers: the tokens do not wait for the
  // disk (a start after a crash marks the job "SERVER_RESTARTED" whichever record it finds),
  // the job's outcome does, and a failed write fails the job as before.
  std::string body_text = base::json::write_json_compact(body);
  auto storing = store_jobs(state);
  auto asking = ask_engine(slot, state, job_id, request, std::move(body_text), responses);
  auto answering = reader ? base::run_on(*reader, std::move(asking)) : std::move(asking);
  // Neither coroutine has started before this line; `&&` runs both and waits for both. Their
  // failures are returned as values, not thrown, so a failed write does not cancel the answer, and
  // is reported first if both fail.
  auto [stored, answered] = co_await (std::move(storing) && std::move(answering));
  KORVEL_CO_CHECK(std::move(stored));
  KORVEL_CO_TRY_AWAIT(JsonValue reply, std::move(answered));
  slot.last_use = clock.monotonic_now();
  if (!responses) co_return reply;

  std::optional<std::uint64_t> created_at;
  {
    auto records = state->records.lock();
    if (const jobs::Job* job = jobs::find_job(records->jobs, job_id))
      created_at = job->metadata.created_at;
  }
  // The job is looked up afresh, as it may have been removed while the engine was answering.
  if (!created_at) co_return base::fail("UNKNOWN_JOB", 503);
  KORVEL_CO_TRY_AWAIT(JsonValue shaped, responses::responses_from_chat_reply(
                                            state, job_id, request, target, *created_at, reply));
  if (jobs::value_size(shaped) > chat_reply_limit) co_return base::fail("RESULT_TOO_LARGE", 503);
  co_return shaped;
}

}  // namespace korvel::server::engine

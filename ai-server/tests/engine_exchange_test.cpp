// One job's exchange with the engine: the job marked running with its execution facts, the
// engine body, whole and streamed answers as stored (framings, breaks, tool calls split over
// chunks, the caps at their edges), counts, refusals, the generation route while the stand-in
// generates, and the same whole and streamed exchanges with the real engine.
#include <gtest/gtest.h>

#include <thread>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "engine_fixture.hpp"
#include "korvel/base/async/cancellation.hpp"
#include "korvel/server/engine/exchange.hpp"
#include "korvel/server/jobs/jobs_file.hpp"
#include "korvel/server/jobs/runner.hpp"
#include "korvel/server/responses/adapters.hpp"
#include "korvel/server/startup/routes.hpp"
#include "korvel/server/targets/identity.hpp"

namespace korvel::server::engine {
namespace {

using base::json::JsonValue;
using fixtures::cpu_profile;
using fixtures::EngineFixture;
using fixtures::eventually;
using fixtures::InstalledOptions;
using fixtures::parse;
using namespace std::chrono_literals;

const JsonValue hello = parse(R"({"model":"m","messages":[{"role":"user","content":"Hello"}]})");

// The stored events of `job` as one array, to compare with what the engine sent (a chat
// chunk is kept as its text).
JsonValue event_values(const jobs::Job& job) {
  JsonValue values = JsonValue::array();
  for (const jobs::StoredEvent& event : job.events) {
    auto value = base::json::read_json_bytes<JsonValue>(event.compact_text());
    values.push_back(value ? std::move(*value) : JsonValue("unreadable"));
  }
  return values;
}

JsonValue streamed(JsonValue request) {
  request["stream"] = true;
  return request;
}

class EngineExchange {
 public:
  explicit EngineExchange(InstalledOptions options = {}, std::uint32_t context = 4096)
      : f(options), target(f.target(cpu_profile(f.installed.engine.id, context))) {
    f.state->jobs.lock().jobs().push_back(
        fixtures::job("job-1", "owner", "interactive", 1700000000, jobs::JobStatus::loading));
  }

  // The job "job-1" as the runner hands it to the engine: a chat completion, or with
  // `facts` a Responses request (a count when `kind` is "count").
  jobs::PickedJob picked(const JsonValue& request, std::string_view kind = "inference",
                         std::optional<targets::ResponsesFacts> facts = std::nullopt,
                         std::optional<boost::asio::any_io_executor> reader = std::nullopt) {
    jobs::PickedJob job;
    job.id = "job-1";
    job.kind = base::json::enum_from_spelling<jobs::JobKind>(kind).value();
    job.created_at = 1700000000;
    job.target = target;
    job.request = request;
    job.reader = std::move(reader);
    if (kind == "count") {
      job.interface = targets::CountInterface{facts.value_or(targets::ResponsesFacts{})};
    } else if (facts) {
      job.interface = targets::ResponsesInterface{*facts};
      job.shaping = responses::reply_shaping(f.state->responses, *facts);
    }
    return job;
  }
  // The runner's engine part for that job on the held slot.
  base::Result<JsonValue> exchange(const JsonValue& request, std::string_view kind = "inference",
                                   std::optional<targets::ResponsesFacts> facts = std::nullopt) {
    const jobs::PickedJob job = picked(request, kind, std::move(facts));
    return f.with_slot([&](EngineSlot& slot) { return run(slot, job); });
  }
  boost::asio::awaitable<base::Result<JsonValue>> run(EngineSlot& slot,
                                                      const jobs::PickedJob& job) {
    return jobs::run_on_engine(f.state.job_queue(), f.state->engines, slot, job);
  }
  void knobs(const std::string& text) { f.installed.set_knobs(parse(text)); }

  jobs::Job job() { return *jobs::find_job(f.state->jobs.lock().jobs(), "job-1"); }
  // The bodies the engine got on its completion route.
  std::vector<JsonValue> completions() const {
    std::vector<JsonValue> out;
    for (const auto& entry : f.logged("path"))
      if (entry["path"] == "/v1/chat/completions") out.push_back(entry["body"]);
    return out;
  }

  EngineFixture f;
  targets::ExecutionTarget target;
};

TEST(EngineProtocol, WholeAnswerAndTheJobsExecution) {
  EngineExchange e;
  const auto reply = e.exchange(hello);
  ASSERT_TRUE(reply) << reply.error().code;
  EXPECT_EQ((*reply)["object"], "chat.completion");
  EXPECT_EQ((*reply)["choices"][0]["message"]["content"], "Echo: Hello");
  EXPECT_EQ((*reply)["choices"][0]["finish_reason"], "stop");

  const jobs::Job job = e.job();
  EXPECT_EQ(job.metadata.status, jobs::JobStatus::running);
  ASSERT_TRUE(job.metadata.execution);
  const jobs::Execution& facts = *job.metadata.execution;
  EXPECT_EQ(facts.model, e.f.installed.model.id);
  EXPECT_EQ(facts.engine, e.f.installed.engine.id);
  EXPECT_EQ(facts.backend, "cpu");
  EXPECT_FALSE(facts.device);
  EXPECT_EQ(facts.context, 4096u);
  EXPECT_EQ(facts.profile_revision, 1u);
  EXPECT_EQ(facts.model_fingerprint, targets::capability_identity(e.target));
  EXPECT_GT(facts.observed_at, 0u);
  // Stored as well.
  const auto stored = jobs::load_jobs(e.f.dir / "data", base::SystemClock::instance());
  ASSERT_TRUE(stored);
  EXPECT_TRUE(e.f.slot().last_use);

  // The engine body: no output budget becomes 1024; the completion limit becomes max_tokens.
  JsonValue limited = hello;
  limited["max_completion_tokens"] = 300;
  limited["context_window"] = 4096;
  ASSERT_TRUE(e.exchange(limited));
  const auto bodies = e.completions();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["max_tokens"], 1024);
  EXPECT_EQ(bodies[1]["max_tokens"], 300);
  EXPECT_FALSE(bodies[1].contains("max_completion_tokens"));
  EXPECT_FALSE(bodies[1].contains("context_window"));
}

TEST(EngineProtocol, StreamedAnswerIsStoredAsItComes) {
  InstalledOptions options;
  options.knobs = parse(R"({"reasoning":"Let me think","tool_calls":true})");
  EngineExchange e(options);
  JsonValue request = streamed(hello);
  request["tools"] = parse(R"([{"type":"function","function":{"name":"lookup","parameters":{}}}])");
  request["stream_options"] = parse(R"({"include_usage":true})");
  const auto reply = e.exchange(request);
  ASSERT_TRUE(reply) << reply.error().code;
  const JsonValue& chunks = (*reply)["chunks"];
  ASSERT_EQ(reply->size(), 1u);
  EXPECT_EQ(event_values(e.job()), chunks);

  std::string reasoning, id, name, arguments;
  std::optional<std::string> finish;
  bool usage = false;
  for (const JsonValue& chunk : chunks) {
    if (chunk.contains("usage")) usage = true;
    if (chunk["choices"].empty()) continue;
    const JsonValue& choice = chunk["choices"][0];
    if (choice["finish_reason"].is_string()) finish = choice["finish_reason"];
    const JsonValue& delta = choice["delta"];
    if (delta.contains("reasoning_content")) reasoning += delta["reasoning_content"];
    if (!delta.contains("tool_calls")) continue;
    const JsonValue& call = delta["tool_calls"][0];
    if (call.contains("id")) id += call["id"];
    if (call.contains("function") && call["function"].contains("name"))
      name += call["function"]["name"];
    if (call.contains("function") && call["function"].contains("arguments"))
      arguments += call["function"]["arguments"];
  }
  EXPECT_EQ(reasoning, "Let me think");
  EXPECT_TRUE(id.starts_with("call_"));
  EXPECT_EQ(name, "lookup");
  EXPECT_EQ(parse(arguments), parse(R"({"input":"Hello"})"));
  EXPECT_EQ(finish, "tool_calls");
  EXPECT_TRUE(usage);

  // Events framed with CRLF read the same.
  e.knobs(R"({"reasoning":"Let me think","tool_calls":true,"stream":{"crlf":true}})");
  const auto again = e.exchange(request);
  ASSERT_TRUE(again) << again.error().code;
  EXPECT_EQ(*again, *reply);
}

TEST(EngineProtocol, BrokenStreams) {
  EngineExchange e;
  const struct {
    const char* knobs;
    base::Error error;
    std::size_t stored;  // events in the job when the call returned
  } cases[] = {
      {R"({"stream":{"done":false}})", {"ENGINE_STREAM_INTERRUPTED", 503}, 4},
      {R"({"stream":{"error_after":1}})", {"ENGINE_STREAM_FAILED", 503}, 2},
      {R"({"stream":{"cut_after":1}})", {"ENGINE_STREAM_INTERRUPTED", 503}, 2},
      // An event of one byte above 1 MiB.
      {R"({"stream":{"event_bytes":1048577}})", {"INVALID_ENGINE_STREAM", 503}, 1},
      // Ten events of 1 MiB: more than 8 MiB arrive.
      {R"({"stream":{"event_bytes":1048576},"reply_text":"a b c d e f g h i j"})",
       {"RESULT_TOO_LARGE", 503},
       8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.knobs);
    e.knobs(c.knobs);
    e.f.state->jobs.lock().jobs().front().events.clear();
    EXPECT_EQ(e.exchange(streamed(hello)), std::unexpected(c.error));
    EXPECT_EQ(e.job().events.size(), c.stored);
  }
  // Events of exactly 1 MiB are read.
  e.knobs(R"({"stream":{"event_bytes":1048576},"reply_text":"one two"})");
  const auto edge = e.exchange(streamed(hello));
  ASSERT_TRUE(edge) << edge.error().code;
  EXPECT_EQ((*edge)["chunks"].size(), 4u);
}

// The engine's stream exactly as written, for framings and edges the stand-in's own replies
// do not reach.
void send_stream(EngineExchange& e, const std::string& text) {
  JsonValue knobs = JsonValue::object();
  knobs["routes"]["/v1/chat/completions"]["text"] = text;
  e.f.installed.set_knobs(knobs);
}

std::string data_event(const std::string& json) {
  return "data: " + json + "\n\n";
}

TEST(EngineProtocol, StreamsAsWritten) {
  EngineExchange e;
  const std::string done = data_event("[DONE]");
  // Engine text that looks like stream framing stays inside the stored JSON text.
  const std::string sneaky =
      R"({"choices":[{"delta":{"content":"a\n\nevent: x\r\ndata: [DONE]\n\n"}}]})";
  // Many values in few bytes: the stored estimate passes 8 MiB long before the bytes do.
  std::string zeros = "[0";
  for (int k = 0; k < 60000; ++k)
    zeros += ",0";
  zeros += "]";
  const struct {
    std::string name, stream;
    std::variant<std::vector<std::string>, base::Error> outcome;  // stored chunks, or the error
    std::size_t stored;
  } cases[] = {
      {"done ends the stream", data_event(R"({"n":1})") + done + data_event(R"({"n":2})") + "junk",
       std::vector<std::string>{R"({"n":1})"}, 1},
      {"comments and event lines only are skipped",
       ": keep-alive\n\nevent: ping\n\nid: 4\nretry: 10\n\n" + data_event(R"({"n":1})") + done,
       std::vector<std::string>{R"({"n":1})"}, 1},
      {"data lines are joined", "data: {\"n\":\ndata:  1}\n\n" + done,
       std::vector<std::string>{R"({"n":1})"}, 1},
      {"framing inside strings", data_event(sneaky) + done,
       std::vector<std::string>{base::json::write_json_compact(parse(sneaky))}, 1},
      {"data that is not JSON", data_event(R"({"n":1})") + data_event("{"),
       base::Error{"INVALID_ENGINE_STREAM", 503}, 1},
      {"an error object", data_event(R"({"n":1})") + data_event(R"({"error":{"message":"x"}})"),
       base::Error{"ENGINE_STREAM_FAILED", 503}, 1},
      {"no blank line within 1 MiB", data_event(R"({"n":1})") + std::string(1048580, 'x'),
       base::Error{"INVALID_ENGINE_STREAM", 503}, 1},
      {"every event read, but no end", data_event(R"({"n":1})") + data_event(R"({"n":2})"),
       base::Error{"ENGINE_STREAM_INTERRUPTED", 503}, 2},
      {"stored estimate", data_event(R"({"n":1})") + data_event(zeros) + data_event(zeros) + done,
       base::Error{"RESULT_TOO_LARGE", 503}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    send_stream(e, c.stream);
    e.f.state->jobs.lock().jobs().front().events.clear();
    const auto reply = e.exchange(streamed(hello));
    if (const auto* error = std::get_if<base::Error>(&c.outcome)) {
      EXPECT_EQ(reply, std::unexpected(*error));
    } else {
      ASSERT_TRUE(reply) << reply.error().code;
      std::vector<std::string> chunks;
      for (const JsonValue& chunk : (*reply)["chunks"])
        chunks.push_back(base::json::write_json_compact(chunk));
      EXPECT_EQ(chunks, std::get<std::vector<std::string>>(c.outcome));
      for (const std::string& chunk : chunks)
        EXPECT_EQ(chunk.find_first_of("\r\n"), std::string::npos);
    }
    EXPECT_EQ(e.job().events.size(), c.stored);
  }
}

// 8 MiB of stream bytes are read, one more is not; the padding sits in comment lines, so only
// the byte count is at its edge.
TEST(EngineProtocol, StreamByteLimit) {
  EngineExchange e;
  const std::string done = data_event("[DONE]");
  // Nine events, each ":" + padding + "\n" + a data event, then the end.
  const auto stream_of = [&](std::size_t total) {
    std::string text;
    const std::size_t events = 9;
    const std::size_t fixed = events * (data_event(R"({"n":1})").size() + 2) + done.size();
    const std::size_t padding = total - fixed;
    for (std::size_t k = 0; k < events; ++k) {
      const std::size_t pad = padding / events + (k < padding % events ? 1 : 0);
      text += ":" + std::string(pad, 'p') + "\n" + data_event(R"({"n":1})");
    }
    return text + done;
  };
  std::string edge = stream_of(chat_reply_limit);
  ASSERT_EQ(edge.size(), chat_reply_limit);
  send_stream(e, edge);
  const auto read = e.exchange(streamed(hello));
  ASSERT_TRUE(read) << read.error().code;
  EXPECT_EQ((*read)["chunks"].size(), 9u);
  send_stream(e, stream_of(chat_reply_limit + 1));
  EXPECT_EQ(e.exchange(streamed(hello)), base::fail("RESULT_TOO_LARGE", 503));
}

// A caller that stops waiting (the runner's time-out, a cancel) drops the exchange where it
// stands: the measurement ends, the events so far stay, and the engine serves the next call.
// Also when the answer is read on another context (the submitting connection's): the stream
// is stored as it comes, and a caller that stops waiting drops the read there.
TEST(EngineProtocol, AbandonedExchangeLetsGo) {
  boost::asio::io_context other;
  auto work = boost::asio::make_work_guard(other);
  std::thread other_thread([&] { other.run(); });
  for (const bool elsewhere : {false, true}) {
    SCOPED_TRACE(elsewhere ? "read on another context" : "read on the caller's");
    std::optional<boost::asio::any_io_executor> reader;
    if (elsewhere) reader = other.get_executor();
    InstalledOptions options;
    options.knobs = parse(R"({"stream":{"hang_after":2}})");
    EngineExchange e(options);
    base::CancellationSource gate;
    const JsonValue request = streamed(hello);
    const jobs::PickedJob job = e.picked(request, "inference", std::nullopt, reader);
    auto running = e.f.spawn_with_slot([&](EngineSlot& slot) -> boost::asio::awaitable<bool> {
      using namespace boost::asio::experimental::awaitable_operators;
      const auto outcome = co_await (e.run(slot, job) || gate.token().wait());
      co_return outcome.index() == 1;
    });
    EXPECT_TRUE(eventually([&] { return e.job().events.size() >= 2; }));
    EXPECT_TRUE(e.f.state->engines.generation.lock()->active);
    gate.cancel();
    EXPECT_TRUE(running.get());
    EXPECT_FALSE(e.f.state->engines.generation.lock()->active);
    const std::size_t kept = e.job().events.size();
    EXPECT_GE(kept, 2u);

    e.knobs("{}");
    const auto next = e.f.with_slot([&](EngineSlot& slot) { return e.run(slot, job); });
    ASSERT_TRUE(next) << next.error().code;
    const JsonValue& chunks = (*next)["chunks"];
    EXPECT_EQ(e.job().events.size(), kept + chunks.size());
    EXPECT_NE(chunks.dump().find("Echo"), std::string::npos);
  }
  work.reset();
  other_thread.join();
}

// A whole answer of exactly 8 MiB is read and then found too large to keep; one byte more is
// not read at all.
TEST(EngineProtocol, WholeAnswerLimits) {
  EngineExchange e;
  e.knobs(R"({"body_bytes":8388608})");
  EXPECT_EQ(e.exchange(hello), base::fail("RESULT_TOO_LARGE", 503));
  e.knobs(R"({"body_bytes":8388609})");
  EXPECT_EQ(e.exchange(hello), base::fail("RESPONSE_TOO_LARGE", 503));
  e.knobs(R"({"body_bytes":100000})");
  EXPECT_TRUE(e.exchange(hello));

  e.knobs(R"({"routes":{"/v1/chat/completions":{"status":400,"json":{"error":{}}}}})");
  EXPECT_EQ(e.exchange(hello), base::fail("ENGINE_REQUEST_REJECTED", 400));
  e.knobs(R"({"routes":{"/v1/chat/completions":{"status":503,"json":{}}}})");
  EXPECT_EQ(e.exchange(hello), base::fail("ENGINE_UNAVAILABLE", 503));
  e.knobs(R"({"routes":{"/v1/chat/completions":{"status":302,"text":""}}})");
  EXPECT_EQ(e.exchange(hello), base::fail("ENGINE_UNAVAILABLE", 503));
}

// 3000 prompt tokens in a 4096 context: a count says it does not fit (3000 + 1024 + 128); the
// same request to run fails once the job is running, before the engine is asked.
TEST(EngineProtocol, CountsAndTheContext) {
  EngineExchange e({}, 4096);
  JsonValue tokens = JsonValue::array();
  for (int k = 0; k < 3000; ++k)
    tokens.push_back(7);
  JsonValue knobs = JsonValue::object();
  knobs["routes"]["/tokenize"]["json"]["tokens"] = tokens;
  e.f.installed.set_knobs(knobs);

  const auto count = e.exchange(hello, "count");
  ASSERT_TRUE(count) << count.error().code;
  EXPECT_EQ(
      base::json::write_json_compact(*count),
      R"({"prompt_tokens":3000,"output_tokens":1024,"context":4096,"fits":false,"exact":true})");
  JsonValue small = hello;
  small["max_tokens"] = 900;
  EXPECT_EQ((*e.exchange(small, "count"))["fits"], true);
  EXPECT_EQ(e.exchange(hello), base::fail("CONTEXT_EXCEEDED", 400));
  EXPECT_EQ(e.job().metadata.status, jobs::JobStatus::running);
  EXPECT_TRUE(e.completions().empty());
  JsonValue huge = hello;
  huge["max_tokens"] = ~std::uint64_t{0} - 100;
  EXPECT_EQ(e.exchange(huge, "count"), base::fail("CONTEXT_EXCEEDED", 400));
}

// A translated Responses request that asks for automatic sizing: the engine is started again
// with the context the prompt needs (3000 + 1024 + 128 rounded up to 4608) before the job runs.
TEST(EngineProtocol, AutomaticContext) {
  InstalledOptions options;
  options.context = 32768;
  EngineExchange e(options, 512);
  JsonValue knobs = JsonValue::object();
  knobs["routes"]["/tokenize"]["json"]["tokens"] = JsonValue(std::vector<int>(3000, 7));
  e.f.installed.set_knobs(knobs);
  const JsonValue request = hello;
  targets::ResponsesFacts facts;
  facts.automatic_context = true;

  const auto answered = e.exchange(request, "inference", facts);
  ASSERT_TRUE(answered) << answered.error().code;
  EXPECT_EQ((*answered)["object"], "response");
  EXPECT_EQ(e.job().metadata.execution->context, 4608u);
  std::vector<std::string> contexts;
  for (const JsonValue& entry : e.f.logged("argv")) {
    const auto argv = entry["argv"].get<std::vector<std::string>>();
    const auto at = std::ranges::find(argv, "--ctx-size");
    if (at != argv.end() && at + 1 != argv.end()) contexts.push_back(*(at + 1));
  }
  EXPECT_EQ(contexts, (std::vector<std::string>{"512", "4608"}));
  ASSERT_EQ(e.completions().size(), 1u);
  EXPECT_EQ(e.completions().front()["messages"], request["messages"]);

  // A count is not sized again: it reports the larger context of the engine that runs. With
  // knowledge that no tested profile covers, a Responses count is refused.
  const auto count = e.exchange(request, "count", facts);
  ASSERT_TRUE(count) << count.error().code;
  EXPECT_EQ((*count)["context"], 4608);
  // Above the model's own maximum.
  e.target.model.context = 4096;
  EXPECT_EQ(e.exchange(request, "inference", facts), base::fail("CONTEXT_EXCEEDED", 400));
  e.target.knowledge = parse(R"({"state":"supported"})");
  EXPECT_EQ(e.exchange(request, "count", facts), base::fail("COUNT_UNQUALIFIED", 400));
}

// A counting failure ends the exchange before the job runs.
TEST(EngineProtocol, CountingFailureComesFirst) {
  EngineExchange e;
  const JsonValue image =
      parse(R"({"model":"m","messages":[{"role":"user","content":[)"
            R"({"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0KGgo="}}]}]})");
  EXPECT_EQ(e.exchange(image), base::fail("VISION_UNAVAILABLE", 400));
  EXPECT_EQ(e.job().metadata.status, jobs::JobStatus::loading);
  EXPECT_FALSE(e.job().metadata.execution);
  EXPECT_TRUE(e.completions().empty());
}

// The sink learns when the engine is being chosen for the call, and when it is ready: what a
// calibration shows as its operation's phase. A start that fails leaves it at "loading".
TEST(EngineProtocol, TheSinkSeesTheEngineLoad) {
  EngineExchange e;
  struct Recording final : ExchangeSink {
    void loading() override { seen.push_back("loading"); }
    void loaded() override { seen.push_back("loaded"); }
    void started(const targets::Execution&) override { seen.push_back("started"); }
    base::Result<void> chunks(std::vector<JsonValue>) override { return {}; }
    std::vector<std::string> seen;
  };
  const auto run = [&](Recording& sink) {
    return e.f.with_slot([&](EngineSlot& slot) {
      ExchangeCall call;
      call.target = e.target;
      call.request = hello;
      call.body = hello;
      return exchange(e.f.state->engines, slot, std::move(call), sink);
    });
  };
  Recording first;
  ASSERT_TRUE(run(first));
  EXPECT_EQ(first.seen, (std::vector<std::string>{"loading", "loaded", "started"}));
  e.knobs(R"({"start_failure":{}})");
  e.target.profile.revision = 2;
  Recording second;
  EXPECT_EQ(run(second), base::fail("ENGINE_START_FAILED", 503));
  EXPECT_EQ(second.seen, (std::vector<std::string>{"loading"}));
}

TEST(EngineProtocol, TargetWithContext) {
  EngineExchange e({}, 8192);
  ASSERT_TRUE(e.f.resolve(e.target));
  const auto sized = [&](const targets::ExecutionTarget& target, std::uint32_t context) {
    return e.f.with_slot([&](EngineSlot& slot) -> boost::asio::awaitable<std::uint32_t> {
      co_return target_with_context(slot, e.f.state->engines, target, context)
          .value()
          .profile.context;
    });
  };
  EXPECT_EQ(sized(e.target, 2048), 8192u);  // the running engine is kept
  EXPECT_EQ(sized(e.target, 9000), 9000u);
  auto other = e.target;
  other.profile.threads = 2;
  EXPECT_EQ(sized(other, 2048), 2048u);
}

TEST(EngineProtocol, CollectSseData) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(collect_sse_data("data: {\"a\":1}"), Lines{"{\"a\":1}"});
  EXPECT_EQ(collect_sse_data("event: x\nid: 2\n: note\ndata: [DONE]\r"), Lines{"[DONE]"});
  EXPECT_EQ(collect_sse_data("data:1\r\ndata:  2"), (Lines{"1", "2"}));
  EXPECT_EQ(collect_sse_data("event: only"), Lines{});
}

// The generation route shows the stand-in's rate and phase while it generates, nulls after.
TEST(EngineProtocol, GenerationRouteWhileGenerating) {
  // Sixty words at twenty a second.
  std::string words = "w";
  for (int k = 1; k < 60; ++k)
    words += " w";
  InstalledOptions options;
  options.knobs["tokens_per_second"] = 20;
  options.knobs["reply_text"] = words;
  EngineExchange e(options);
  ASSERT_TRUE(e.f.resolve(e.target));
  auto app = startup::build_router(e.f.state);
  const std::uint16_t port = e.f.state->records.lock()->settings.port;
  const auto route = [&] {
    base::http::Request::Header header;
    header.method(boost::beast::http::verb::get);
    header.target("/api/v1/generation");
    header.version(11);
    header.insert("host", "localhost:" + std::to_string(port));
    base::http::Request request(std::move(header), boost::asio::ip::make_address("127.0.0.1"),
                                false, std::string());
    boost::asio::io_context io;
    auto answer = boost::asio::co_spawn(io, app(request), boost::asio::use_future);
    io.run();
    return parse(answer.get().body);
  };
  EXPECT_TRUE(route()["tokens_per_second"].is_null());

  const jobs::PickedJob job = e.picked(streamed(hello));
  auto running = e.f.spawn_with_slot([&](EngineSlot& slot) { return e.run(slot, job); });
  JsonValue seen;
  EXPECT_TRUE(eventually(
      [&] {
        seen = route();
        return seen["phase"] == "generation";
      },
      std::chrono::seconds(20)));
  EXPECT_GT(seen["tokens_per_second"].get<double>(), 0.0);
  ASSERT_TRUE(running.get());
  EXPECT_EQ(route(), parse(R"({"tokens_per_second":null,"phase":null})"));
}

// The real engine: the command line accepted, whole and streamed answers parsed, a count.
TEST(EngineProtocol, RealEngineAnswers) {
  EngineExchange e(fixtures::real_engine_options(), 512);
  JsonValue request = hello;
  request["max_tokens"] = 8;
  request["seed"] = 1;
  const auto whole = e.exchange(request);
  ASSERT_TRUE(whole) << whole.error().code;
  EXPECT_TRUE((*whole)["choices"][0]["message"]["content"].is_string());
  EXPECT_EQ((*whole)["usage"]["completion_tokens"], 8);
  EXPECT_EQ(e.job().metadata.execution->backend, "cpu");

  const auto stream = e.exchange(streamed(request));
  ASSERT_TRUE(stream) << stream.error().code;
  const JsonValue& chunks = (*stream)["chunks"];
  ASSERT_FALSE(chunks.empty());
  std::optional<std::string> finish;
  for (const JsonValue& chunk : chunks) {
    const JsonValue& choices = chunk["choices"];
    if (!choices.empty() && choices[0]["finish_reason"].is_string())
      finish = choices[0]["finish_reason"];
  }
  EXPECT_EQ(finish, "length");
  EXPECT_EQ(event_values(e.job()), chunks);

  const auto count = e.exchange(hello, "count");
  ASSERT_TRUE(count) << count.error().code;
  EXPECT_GT((*count)["prompt_tokens"].get<std::uint64_t>(), 0u);
  EXPECT_EQ((*count)["context"], 512);
}

}  // namespace
}  // namespace korvel::server::engine

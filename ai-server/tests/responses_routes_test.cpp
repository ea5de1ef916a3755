// POST /v1/responses and /v1/responses/input_tokens through the real router and request guard,
// over a data directory loaded as at start-up, on a manual clock, with the job moved by hand
// where the job runner would move it: the transport registry's limits and the cancelling of a
// job nobody waits for; the event stream's numbering, rounds and closing events; the single
// answers, their headers and statuses, and a client leaving while it waits. The stand-in and
// the real engine are driven end to end in tests/e2e/responses.test.js.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "korvel/base/async/notifier.hpp"
#include "korvel/server/jobs/follow.hpp"
#include "korvel/server/jobs/jobs_file.hpp"
#include "korvel/server/jobs/outcomes.hpp"
#include "korvel/server/responses/routes.hpp"
#include "korvel/server/responses/transports.hpp"
#include "korvel/server/startup/routes.hpp"
#include "korvel/testing/files.hpp"
#include "routed_fixture.hpp"
#include "stream_pull.hpp"

namespace korvel::server::responses {
namespace {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
namespace fs = std::filesystem;
using base::http::Response;
using base::json::JsonValue;
using jobs::Job;
using jobs::JobStatus;
using namespace std::chrono_literals;

JsonValue parse(const std::string& text) {
  return base::json::read_json_bytes<JsonValue>(text).value();
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// A client whose leaving the test decides.
class ScriptedPeer final : public base::http::PeerWatch {
 public:
  asio::awaitable<void> closed() override { co_await gone_.wait(); }
  void leave() { gone_.notify(); }

 private:
  base::Notifier gone_;
};

// One server-sent event as the client reads it.
struct Frame {
  std::string event;
  JsonValue data;
};

std::vector<Frame> frames(const std::string& text) {
  std::vector<Frame> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find("\n\n", at);
    const std::string frame = text.substr(at, end - at);
    at = end + 2;
    if (frame == ":") continue;
    const std::size_t line = frame.find('\n');
    EXPECT_EQ(frame.substr(0, 7), "event: ") << frame;
    EXPECT_EQ(frame.substr(line, 7), "\ndata: ") << frame;
    out.push_back({frame.substr(7, line - 7), parse(frame.substr(line + 7))});
  }
  return out;
}

std::vector<std::string> names(const std::vector<Frame>& got) {
  std::vector<std::string> out;
  for (const Frame& frame : got)
    out.push_back(frame.event);
  return out;
}

class ResponsesRoutes : public fixtures::RoutedAdmission {
 protected:
  // A request in progress on `io_`.
  struct Call {
    std::shared_ptr<base::http::Request> request;
    std::optional<Response> response;
  };

  std::shared_ptr<Call> start(const std::string& target, const std::string& body,
                              const Headers& headers = {}, ScriptedPeer* peer = nullptr) {
    auto call = std::make_shared<Call>();
    call->request = fixtures::loopback_request(beast_http::verb::post, target, headers, body);
    if (peer != nullptr) call->request->set_peer_watch(peer);
    asio::co_spawn(io_, app_(*call->request), [call](std::exception_ptr e, Response response) {
      ASSERT_FALSE(e);
      call->response = std::move(response);
    });
    return call;
  }

  // Runs `io_` until `done` holds; fails when nothing is left to run before that.
  template <class P>
  void run_until(P done) {
    while (!done()) {
      io_.restart();
      if (io_.run_one() == 0) {
        ADD_FAILURE() << "nothing left to run";
        return;
      }
    }
  }
  // Until the call has answered, or waits on the clock.
  void settle(const Call& call) {
    run_until([&] { return call.response.has_value() || clock_.sleepers() > 0; });
  }
  Response answer(const std::shared_ptr<Call>& call) {
    run_until([&] { return call->response.has_value(); });
    // Until the blocking pool has let go of the context too.
    io_.restart();
    io_.run();
    return std::move(*call->response);
  }

  using Stream = fixtures::StreamPull;
  Stream stream(const std::shared_ptr<Call>& call) {
    Response response = answer(call);
    EXPECT_EQ(response.status, beast_http::status::ok) << response.body;
    EXPECT_NE(response.stream, nullptr);
    return Stream{io_, std::move(response)};
  }

  std::string responses_body(const std::string& members = "") {
    return count_body(R"(,"store":false)" + members);
  }
  // A count body takes no `store`.
  std::string count_body(const std::string& members = "") {
    return R"({"model":")" + std::string(fixtures::admission_model) + R"(","input":"Hello")" +
           members + "}";
  }

  template <class F>
  void change_job(const std::string& id, F f) {
    auto held = (*state_)->jobs.lock_for_change();
    Job* job = jobs::find_job(held.jobs(), id);
    ASSERT_NE(job, nullptr);
    f(*job);
  }
  std::optional<JobStatus> status(const std::string& id) {
    auto held = (*state_)->jobs.lock_for_change();
    const Job* job = jobs::find_job(held.jobs(), id);
    return job ? std::optional(job->metadata.status) : std::nullopt;
  }
  std::string only_job_id() {
    auto held = (*state_)->jobs.lock_for_change();
    EXPECT_EQ(held.jobs().size(), 1u);
    return held.jobs().empty() ? "" : held.jobs().front().metadata.id;
  }
  std::uint64_t now() const { return base::unix_now(clock_); }
  jobs::Metadata stored(const std::string& id) {
    std::vector<jobs::Metadata> all =
        jobs::parse_jobs_json(testing::read_file(data_ / "jobs.json")).value();
    for (jobs::Metadata& m : all)
      if (m.id == id) return m;
    ADD_FAILURE() << "not stored: " << id;
    return {};
  }

  base::Result<OpenedTransport> open(const std::string& body, const Headers& headers = {}) {
    auto request = fixtures::loopback_request(beast_http::verb::post, "/v1/responses", headers);
    jobs::Submission submission;
    submission.api = jobs::JobApi::responses;
    submission.request = parse(body);
    return open_response_transport_now(state_->responses(), fixtures::anonymous_caller(),
                                       request->header(), std::move(submission));
  }
};

// 128 open in all: the next submission is refused before it becomes a job, and accepted again
// once one transport has gone.
TEST_F(ResponsesRoutes, TheTransportsInAllAreBounded) {
  (*state_)->responses.transports.lock()->emplace("elsewhere", max_open_transports - 1);
  auto last = open(responses_body());
  ASSERT_TRUE(last) << last.error().code;
  EXPECT_EQ(open_transports((*state_)->responses), max_open_transports);
  const auto refused = open(responses_body(R"(,"temperature":0.5)"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (base::Error{"RESPONSE_TRANSPORT_LIMIT", 429}));
  EXPECT_EQ((*state_)->jobs.lock().jobs().size(), 1u);

  cancel_job_on_disconnect(std::move(last->transport));
  EXPECT_EQ(open_transports((*state_)->responses), max_open_transports - 1);
  auto again = open(responses_body(R"(,"temperature":0.5)"));
  ASSERT_TRUE(again);
  // Released here: a dropped one would be released on the pool after the test's clock is gone.
  cancel_job_on_disconnect(std::move(again->transport));
}

// Repeats of one idempotent submission share its job: eight transports on it, the ninth
// refused with the job left alone. The job goes on until the last of them is released; then
// it is cancelled and stored so. Releasing twice changes nothing.
TEST_F(ResponsesRoutes, TheLastTransportOnAnUnfinishedJobCancelsIt) {
  const Headers key{{"idempotency-key", "turn-1"}};
  std::vector<ResponseTransport> held;
  for (std::uint64_t n = 0; n < max_transports_per_job; ++n) {
    auto opened = open(responses_body(), key);
    ASSERT_TRUE(opened) << opened.error().code;
    held.push_back(std::move(opened->transport));
  }
  const std::string id = only_job_id();
  for (const ResponseTransport& transport : held)
    EXPECT_EQ(transport.job_id(), id);
  const auto ninth = open(responses_body(), key);
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error(), (base::Error{"RESPONSE_TRANSPORT_LIMIT", 429}));
  EXPECT_EQ(open_transports((*state_)->responses, id), max_transports_per_job);
  EXPECT_EQ(status(id), JobStatus::queued);

  clock_.advance(3s);
  ResponseTransport last = std::move(held.back());
  held.pop_back();
  for (ResponseTransport& transport : held)
    cancel_job_on_disconnect(std::move(transport));
  EXPECT_EQ(status(id), JobStatus::queued);
  EXPECT_EQ(open_transports((*state_)->responses, id), 1u);

  cancel_job_on_disconnect(std::move(last));
  EXPECT_EQ(status(id), JobStatus::cancelled);
  EXPECT_EQ(open_transports((*state_)->responses), 0u);
  const jobs::Metadata m = stored(id);
  EXPECT_EQ(m.status, JobStatus::cancelled);
  EXPECT_EQ(m.error, "REQUEST_CANCELLED");
  EXPECT_EQ(m.completed_at, fixtures::admission_start + 3);
  cancel_job_on_disconnect(std::move(last));  // already released
  EXPECT_EQ(open_transports((*state_)->responses), 0u);
}

// A loading job is only flagged for the job runner; a finished one is left as it is; a
// transport dropped without an explicit release is released all the same.
TEST_F(ResponsesRoutes, ReleasesLeaveFinishedJobsAloneAndFlagRunningOnes) {
  auto done = open(responses_body());
  ASSERT_TRUE(done);
  const std::string done_id = done->transport.job_id();
  change_job(done_id, [&](Job& job) { jobs::finish_job(job, parse(R"({"id":"r"})"), now()); });
  cancel_job_on_disconnect(std::move(done->transport));
  EXPECT_EQ(status(done_id), JobStatus::completed);
  EXPECT_TRUE(jobs::find_job((*state_)->jobs.lock().jobs(), done_id)->result);

  std::optional<OpenedTransport> loading;
  {
    auto opened = open(responses_body(R"(,"temperature":0.5)"));
    ASSERT_TRUE(opened);
    loading.emplace(std::move(*opened));
  }
  const std::string loading_id = loading->transport.job_id();
  change_job(loading_id, [](Job& job) { job.metadata.status = JobStatus::loading; });
  loading.reset();  // dropped: the release goes to the blocking pool
  while (open_transports((*state_)->responses) != 0)
    std::this_thread::yield();
  auto held = (*state_)->jobs.lock_for_change();
  const Job* job = jobs::find_job(held.jobs(), loading_id);
  EXPECT_EQ(job->metadata.status, JobStatus::loading);
  EXPECT_TRUE(job->cancel_requested);
}

// A streamed answer from the opening to the end: the two opening events around the object in
// progress, the stored events as the job announces them (numbered by the stream whatever they
// carried), and the closing events of the final object; the transport goes with the end.
TEST_F(ResponsesRoutes, AStreamNumbersEveryEventAndClosesWithTheFinalObject) {
  Stream events =
      stream(start("/v1/responses", responses_body(R"(,"stream":true,"client_metadata":{})")));
  const Response& response = events.response;
  EXPECT_EQ(response.headers[beast_http::field::content_type], "text/event-stream");
  const std::string id = only_job_id();
  EXPECT_EQ(response.headers["x-korvel-job-id"], id);
  EXPECT_EQ(response.headers["x-job-receipt"].size(), 64u);
  EXPECT_EQ(response.headers["x-korvel-model-fingerprint"].size(), 64u);
  EXPECT_EQ(open_transports((*state_)->responses, id), 1u);

  auto opened = frames(events.take());
  ASSERT_EQ(names(opened), (std::vector<std::string>{"response.created", "response.in_progress"}));
  for (std::size_t n = 0; n < 2; ++n) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : opened[n].data.items())
      keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"type", "sequence_number", "response"}));
    EXPECT_EQ(opened[n].data["sequence_number"], n);
    EXPECT_EQ(opened[n].data["response"]["id"], "resp_" + id);
    EXPECT_EQ(opened[n].data["response"]["status"], "in_progress");
    EXPECT_EQ(opened[n].data["response"]["output"], JsonValue::array());
    EXPECT_TRUE(opened[n].data["response"]["usage"].is_null());
  }

  const std::string message = "msg_" + id;
  change_job(id, [&](Job& job) {
    job.metadata.status = JobStatus::running;
    jobs::append_job_event(
        job, parse(R"({"type":"response.output_item.added","output_index":0,"item":{"id":")" +
                   message + R"(","type":"message"},"sequence_number":99})"));
    jobs::append_job_event(job, parse(R"({"type":"response.output_text.delta","delta":"Hi"})"));
    jobs::append_job_event(job, parse(R"({"no_type":true})"));
  });
  auto live = frames(events.take());
  ASSERT_EQ(names(live), (std::vector<std::string>{"response.output_item.added",
                                                   "response.output_text.delta", "error"}));
  EXPECT_EQ(base::json::write_json_compact(live[0].data),
            R"({"type":"response.output_item.added","output_index":0,"item":{"id":")" + message +
                R"(","type":"message"},"sequence_number":2})");
  EXPECT_EQ(base::json::write_json_compact(live[2].data),
            R"({"no_type":true,"sequence_number":4})");

  const JsonValue result = parse(
      R"({"id":"resp","status":"completed","output":[{"type":"message","id":")" + message +
      R"(","status":"completed","role":"assistant","content":[{"type":"output_text","text":"Hi","annotations":[],"logprobs":[]}]},{"type":"reasoning","id":"rs","summary":[],"encrypted_content":"sealed","status":"completed"}]})");
  change_job(id, [&](Job& job) { jobs::finish_job(job, result, now()); });
  auto closing = frames(events.take());
  EXPECT_TRUE(events.ended);
  // The message was announced live: only its done events; the reasoning item in full.
  EXPECT_EQ(names(closing),
            (std::vector<std::string>{"response.output_text.done", "response.content_part.done",
                                      "response.output_item.done", "response.output_item.added",
                                      "response.output_item.done", "response.completed"}));
  for (std::size_t n = 0; n < closing.size(); ++n)
    EXPECT_EQ(closing[n].data["sequence_number"], 5 + n);
  EXPECT_FALSE(closing[3].data["item"].contains("encrypted_content"));
  EXPECT_EQ(closing.back().data["response"], result);
  EXPECT_EQ(open_transports((*state_)->responses), 0u);
  EXPECT_EQ(status(id), JobStatus::completed);
}

// A finished job's backlog goes out 16 events at a look, with a pause between looks.
TEST_F(ResponsesRoutes, ABacklogIsRelayedSixteenEventsAtATime) {
  Stream events = stream(start("/v1/responses", responses_body(R"(,"stream":true)")));
  const std::string id = only_job_id();
  change_job(id, [&](Job& job) {
    for (int n = 0; n < 40; ++n)
      jobs::append_job_event(
          job, parse(R"({"type":"response.output_text.delta","n":)" + std::to_string(n) + "}"));
    jobs::finish_job(job, parse(R"({"status":"incomplete","output":[]})"), now());
  });
  EXPECT_EQ(frames(events.take()).size(), 2u + 16u);
  EXPECT_EQ(events.take(), "");
  clock_.advance(30ms);
  EXPECT_EQ(frames(events.take()).size(), 16u);
  clock_.advance(29ms);
  EXPECT_EQ(events.take(), "");
  clock_.advance(1ms);
  auto last = frames(events.take());
  EXPECT_TRUE(events.ended);
  ASSERT_EQ(last.size(), 9u);
  EXPECT_EQ(last[7].data["n"], 39);
  EXPECT_EQ(last[7].data["sequence_number"], 41);
  EXPECT_EQ(last[8].event, "response.incomplete");
  EXPECT_EQ(last[8].data["sequence_number"], 42);
}

// Without a result the stream ends with "response.failed" carrying the job's code, or
// "RESULT_UNAVAILABLE" for a job gone from the table.
TEST_F(ResponsesRoutes, AStreamWithoutAResultEndsFailed) {
  for (const bool vanish : {false, true}) {
    SCOPED_TRACE(vanish);
    Stream events = stream(start("/v1/responses", responses_body(R"(,"stream":true)")));
    const std::string id = only_job_id();
    EXPECT_EQ(frames(events.take()).size(), 2u);
    if (vanish) {
      (*state_)->jobs.lock().jobs().clear();
      clock_.advance(30ms);
    } else {
      change_job(id,
                 [&](Job& job) { jobs::finish_job(job, base::fail("QUEUE_TIMEOUT", 503), now()); });
    }
    auto failed = frames(events.take());
    EXPECT_TRUE(events.ended);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].event, "response.failed");
    std::vector<std::string> keys;
    for (const auto& [key, value] : failed[0].data.items())
      keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"type", "response", "sequence_number"}));
    EXPECT_EQ(failed[0].data["sequence_number"], 2);
    EXPECT_EQ(failed[0].data["response"]["status"], "failed");
    EXPECT_EQ(failed[0].data["response"]["error"],
              parse(vanish ? R"({"code":"RESULT_UNAVAILABLE","message":"Inference failed"})"
                           : R"({"code":"QUEUE_TIMEOUT","message":"Inference failed"})"));
    (*state_)->jobs.lock().jobs().clear();
  }
}

// A single answer waits for its job: the result with the three headers, or the job's error
// code with the status the code calls for.
TEST_F(ResponsesRoutes, ASingleAnswerIsTheResultOrTheJobsError) {
  struct Case {
    std::optional<std::string> error;
    unsigned status;
  };
  for (const Case& c : {Case{std::nullopt, 200}, Case{"CONTEXT_EXCEEDED", 400},
                        Case{"ENGINE_STREAM_INTERRUPTED", 503}}) {
    SCOPED_TRACE(c.error.value_or("result"));
    auto call = start("/v1/responses", responses_body(R"(,"stream":false)"));
    settle(*call);
    ASSERT_FALSE(call->response);  // waiting
    const std::string id = only_job_id();
    change_job(id, [&](Job& job) {
      if (c.error) {
        jobs::finish_job(job, base::fail(*c.error, 503), now());
      } else {
        jobs::finish_job(job, parse(R"({"object":"response","status":"completed"})"), now());
      }
    });
    Response response = answer(call);
    EXPECT_EQ(static_cast<unsigned>(response.status), c.status) << response.body;
    if (c.error) {
      EXPECT_EQ(parse(response.body)["error"]["code"], *c.error);
      EXPECT_EQ(response.headers.count("x-korvel-job-id"), 0u);
    } else {
      EXPECT_EQ(parse(response.body), parse(R"({"object":"response","status":"completed"})"));
      EXPECT_EQ(response.headers["x-korvel-job-id"], id);
    }
    EXPECT_EQ(open_transports((*state_)->responses), 0u);
    (*state_)->jobs.lock().jobs().clear();
  }
}

// A job that ends while its admission's write is still on its way to the disk (the runner
// starts on a job before that write lands) is found ended by the answer's first look: whole or
// streamed, the answer is the job's own code once its end is on disk, as for a job that ends
// while the answer waits.
TEST_F(ResponsesRoutes, AJobEndedBeforeTheFirstLookAnswersItsCode) {
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed);
    std::promise<void> reached;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    bool first = true;
    // Only the admission's write is held; later ones pass.
    (*state_)->jobs.set_write_pause([&] {
      if (!std::exchange(first, false)) return;
      reached.set_value();
      released.wait();
    });
    auto call = start("/v1/responses", responses_body(streamed ? R"(,"stream":true)" : ""));
    // Admission runs on the blocking pool: the context only starts the call and then waits.
    std::future<void> at_pause = reached.get_future();
    while (at_pause.wait_for(0s) != std::future_status::ready) {
      io_.restart();
      io_.run_one_for(10ms);
    }
    const std::string id = only_job_id();
    {
      // As the runner ends a job: under the lock, its end numbered for the next write.
      auto held = (*state_)->jobs.lock_for_change();
      jobs::finish_job(held, *jobs::find_job(held.jobs(), id),
                       base::fail("INVALID_ENGINE_RESPONSE", 503), now());
    }
    release.set_value();
    Response response = answer(call);
    (*state_)->jobs.set_write_pause({});
    EXPECT_EQ(static_cast<unsigned>(response.status), 503u) << response.body;
    EXPECT_EQ(response.stream, nullptr);
    EXPECT_EQ(parse(response.body)["error"]["code"], "INVALID_ENGINE_RESPONSE") << response.body;
    EXPECT_EQ(response.headers.count("x-korvel-job-id"), 0u);
    EXPECT_EQ(stored(id).error, "INVALID_ENGINE_RESPONSE");
    EXPECT_EQ(open_transports((*state_)->responses), 0u);
    (*state_)->jobs.lock().jobs().clear();
  }
}

// A client that leaves while its answer or its count waits: the wait ends at once, the
// transport goes, and the queued job is cancelled and stored so.
TEST_F(ResponsesRoutes, AClientLeavingAWaitCancelsItsJob) {
  for (const bool count : {false, true}) {
    SCOPED_TRACE(count);
    ScriptedPeer peer;
    auto call = count ? start("/v1/responses/input_tokens", count_body(), {}, &peer)
                      : start("/v1/responses", responses_body(), {}, &peer);
    settle(*call);
    ASSERT_FALSE(call->response);
    const std::string id = only_job_id();
    EXPECT_EQ(open_transports((*state_)->responses, id), 1u);
    peer.leave();
    answer(call);
    EXPECT_EQ(open_transports((*state_)->responses), 0u);
    EXPECT_EQ(status(id), JobStatus::cancelled);
    EXPECT_EQ(stored(id).error, "REQUEST_CANCELLED");
    (*state_)->jobs.lock().jobs().clear();
  }
}

// A count answers only an exact, positive count, as the two keys of its answer object.
TEST_F(ResponsesRoutes, ACountAnswersTheExactCount) {
  auto call = start("/v1/responses/input_tokens", count_body());
  settle(*call);
  const std::string id = only_job_id();
  change_job(id, [&](Job& job) {
    jobs::finish_job(
        job,
        parse(
            R"({"prompt_tokens":12,"output_tokens":1024,"context":4096,"fits":true,"exact":true})"),
        now());
  });
  Response response = answer(call);
  EXPECT_EQ(response.status, beast_http::status::ok);
  EXPECT_EQ(response.body, R"({"object":"response.input_tokens","input_tokens":12})");
  EXPECT_EQ(response.headers.count("x-korvel-job-id"), 0u);

  struct Case {
    std::string result;
    base::Error error;
  };
  for (const Case& c : {
           Case{R"({"prompt_tokens":12,"exact":false})", {"COUNT_UNQUALIFIED", 400}},
           Case{R"({"prompt_tokens":12})", {"COUNT_UNQUALIFIED", 400}},
           Case{R"({"prompt_tokens":12,"exact":"true"})", {"COUNT_UNQUALIFIED", 400}},
           Case{R"({"prompt_tokens":0,"exact":true})", {"COUNT_UNAVAILABLE", 503}},
           Case{R"({"prompt_tokens":-3,"exact":true})", {"COUNT_UNAVAILABLE", 503}},
           Case{R"({"prompt_tokens":1.5,"exact":true})", {"COUNT_UNAVAILABLE", 503}},
           Case{R"({"prompt_tokens":"12","exact":true})", {"COUNT_UNAVAILABLE", 503}},
       }) {
    SCOPED_TRACE(c.result);
    const auto answer = input_tokens_answer(parse(c.result));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.error);
  }
}

TEST(JobErrorToApiError, OnlyTheRequestsOwnFaultsAre400) {
  for (const char* code :
       {"INVALID_IMAGE", "CONTEXT_EXCEEDED", "COUNT_UNQUALIFIED", "AMBIGUOUS_IMAGE_MARKER",
        "CAPABILITY_UNAVAILABLE", "UNSUPPORTED_IMAGE_COUNT", "ENGINE_REQUEST_REJECTED",
        "UNSUPPORTED_IMAGE_DETAIL"})
    EXPECT_EQ(jobs::job_error_to_api_error(code), (base::Error{code, 400}));
  for (const char* code : {"REQUEST_CANCELLED", "ENGINE_UNAVAILABLE", "COUNT_UNAVAILABLE",
                           "VISION_UNAVAILABLE", "context_exceeded", "CONTEXT_EXCEEDED ", ""})
    EXPECT_EQ(jobs::job_error_to_api_error(code), (base::Error{code, 503}));
}

}  // namespace
}  // namespace korvel::server::responses

// The job routes and the job event stream through the real router and request guard, over a
// data directory loaded as at start-up, on a manual clock: the stream's frames as the job
// moves (woken by the job's own changes, the poll as the upper bound), resumption after a
// `last-event-id`, keep-alives, a job leaving the table; the listing's bound and counts, the
// expiry of results before an answer, cancelling and its write, and counts refused first.
// Who may see whose job is shown end to end with the real server (tests/e2e/jobs.test.js).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cctype>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "korvel/server/jobs/chat_completions.hpp"
#include "korvel/server/jobs/event_stream.hpp"
#include "korvel/server/jobs/follow.hpp"
#include "korvel/server/jobs/jobs_file.hpp"
#include "korvel/server/jobs/outcomes.hpp"
#include "korvel/server/jobs/views.hpp"
#include "korvel/server/startup/routes.hpp"
#include "korvel/testing/files.hpp"
#include "routed_fixture.hpp"
#include "stream_pull.hpp"

namespace korvel::server::jobs {
namespace {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
namespace fs = std::filesystem;
using base::http::Request;
using base::http::Response;
using base::json::JsonValue;
using namespace std::chrono_literals;

JsonValue parse(const std::string& text) {
  return base::json::read_json_bytes<JsonValue>(text).value();
}

using Headers = std::vector<std::pair<std::string, std::string>>;

std::string upper(std::string text) {
  for (char& c : text)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

asio::awaitable<void> wait_and_mark(const JobFollower& follower, bool& woke) {
  co_await follower.wait(25ms);
  woke = true;
}

class JobRoutes : public fixtures::RoutedAdmission {
 protected:
  Response call(beast_http::verb method, const std::string& target, const Headers& headers = {},
                std::optional<std::string> body = std::nullopt) {
    auto request = fixtures::loopback_request(method, target, headers, body.value_or(""));
    // A context of its own, run until the blocking pool has let go of it too; streams are
    // pulled on `io_`.
    asio::io_context io;
    auto future = asio::co_spawn(io, app_(*request), asio::use_future);
    io.run();
    return future.get();
  }

  struct Answer {
    unsigned status = 0;
    JsonValue body;
  };
  Answer json(beast_http::verb method, const std::string& target, const Headers& headers = {},
              std::optional<std::string> body = std::nullopt) {
    Response response = call(method, target, headers, std::move(body));
    return {static_cast<unsigned>(response.status), parse(whole_body(response))};
  }
  // The body as a client reads it: the answer's own text, or its shared pieces in order.
  static std::string whole_body(const Response& response) {
    if (response.pieces.empty()) return response.body;
    std::string text;
    for (const auto& piece : response.pieces)
      text += *piece;
    return text;
  }

  // Submits the fixture's chat request anonymously: the id and the receipt.
  std::pair<std::string, std::string> submit() {
    const std::string body = R"({"request":{"model":")" + std::string(fixtures::admission_model) +
                             R"(","messages":[{"role":"user","content":"Hi"}]}})";
    const Answer answer = json(beast_http::verb::post, "/api/v1/jobs", {}, body);
    EXPECT_EQ(answer.status, 202u) << answer.body.dump();
    return {answer.body["id"].get<std::string>(), answer.body["receipt"].get<std::string>()};
  }

  template <class F>
  void change_job(const std::string& id, F f) {
    auto held = (*state_)->jobs.lock_for_change();
    Job* job = find_job(held.jobs(), id);
    ASSERT_NE(job, nullptr);
    f(*job);
    // As the runner does: the record's stored form is made again, its followers told.
    held.changed(*job);
  }
  std::uint64_t now() const { return base::unix_now(clock_); }

  using Stream = fixtures::StreamPull;
  Stream follow(const std::string& id, const Headers& headers) {
    Response response = call(beast_http::verb::get, "/api/v1/jobs/" + id + "/events", headers);
    EXPECT_EQ(response.status, beast_http::status::ok) << response.body;
    EXPECT_NE(response.stream, nullptr);
    return Stream{io_, std::move(response)};
  }

  std::string state_frame(const std::string& id) {
    auto held = (*state_)->jobs.lock_for_change();
    return "event: state\ndata: " +
           base::json::write_json_compact(find_job(held.jobs(), id)->metadata) + "\n\n";
  }
  static std::string content_frame(int number, const std::string& data) {
    return "event: content\nid: " + std::to_string(number) + "\ndata: " + data + "\n\n";
  }
  static constexpr std::string_view end_frame = "event: end\ndata: {}\n\n";
};

// A queued job followed to its end: each change reaches the stream as soon as the job
// announces it, with the clock standing still; a change nobody announced waits for the 50 ms
// poll. The last round sends the final state, the remaining events and "end", in that order.
TEST_F(JobRoutes, StreamFollowsTheJobAndWakesOnItsChanges) {
  const auto [id, receipt] = submit();
  Stream stream = follow(id, {{"x-job-receipt", receipt}});
  EXPECT_EQ(stream.response.headers[beast_http::field::content_type], "text/event-stream");
  // The server's header layer answers "no-store" whatever a handler set.
  EXPECT_EQ(stream.response.headers[beast_http::field::cache_control], "no-store");
  const std::string queued = state_frame(id);
  EXPECT_NE(queued.find(R"("status":"queued")"), std::string::npos);
  EXPECT_EQ(stream.take(), queued);

  change_job(id, [&](Job& job) {
    job.metadata.status = JobStatus::loading;
    job.metadata.started_at = now();
    announce_job_change(job);
  });
  EXPECT_EQ(stream.take(), state_frame(id));

  change_job(id, [](Job& job) { append_job_event(job, parse(R"({"n":1})")); });
  EXPECT_EQ(stream.take(), content_frame(1, R"({"n":1})"));

  // A change whose wake-up got lost: only the poll finds it.
  {
    auto held = (*state_)->jobs.lock_for_change();
    Job& job = *find_job(held.jobs(), id);
    job.metadata.status = JobStatus::running;
    ++job.revision;
  }
  EXPECT_EQ(stream.take(), "");
  clock_.advance(49ms);
  EXPECT_EQ(stream.take(), "");
  clock_.advance(1ms);
  EXPECT_EQ(stream.take(), state_frame(id));

  change_job(id, [&](Job& job) {
    append_job_event(job, parse(R"({"n":2})"));
    append_job_event(job, parse(R"({"n":3})"));
    finish_job(job, parse(R"({"done":true})"), now());
  });
  const std::string completed = state_frame(id);
  EXPECT_NE(completed.find(R"("status":"completed")"), std::string::npos);
  EXPECT_EQ(stream.take(), completed + content_frame(2, R"({"n":2})") +
                               content_frame(3, R"({"n":3})") + std::string(end_frame));
  EXPECT_TRUE(stream.ended);
}

// Many events appended between two wakes of a stream (a fast engine, a slow reader): both
// the job event stream and the chat stream send every one, whole and in order, in as few
// chunks as their size allows, then the end.
TEST_F(JobRoutes, APileOfEventsGoesOutWholeAndInOrder) {
  const auto [id, receipt] = submit();
  Stream events = follow(id, {{"x-job-receipt", receipt}});
  Stream chat{io_, base::http::event_stream_response(
                       chat_completion_events(state_->job_queue(), id), clock_)};
  EXPECT_EQ(events.take(), state_frame(id));
  EXPECT_EQ(chat.take(), "");

  const std::string filler(400, 'w');
  std::vector<std::string> texts;
  change_job(id, [&](Job& job) {
    job.metadata.status = JobStatus::running;
    for (int n = 1; n <= 1000; ++n) {
      texts.push_back(R"({"n":)" + std::to_string(n) + R"(,"text":")" + filler + R"("})");
      append_job_event(job, parse(texts.back()));
    }
    announce_job_change(job);
  });
  std::string event_frames = state_frame(id);
  std::string chat_frames;
  for (std::size_t k = 0; k < texts.size(); ++k) {
    event_frames += content_frame(static_cast<int>(k + 1), texts[k]);
    chat_frames += "data: " + texts[k] + "\n\n";
  }
  EXPECT_EQ(events.take(), event_frames);
  EXPECT_EQ(chat.take(), chat_frames);
  EXPECT_LT(events.chunks, 100) << "frames went out one per chunk";
  EXPECT_LT(chat.chunks, 100) << "frames went out one per chunk";

  change_job(id, [&](Job& job) {
    append_job_event(job, parse(R"({"n":1001})"));
    finish_job(job, parse(R"({"done":true})"), now());
  });
  EXPECT_EQ(events.take(),
            state_frame(id) + content_frame(1001, R"({"n":1001})") + std::string(end_frame));
  EXPECT_EQ(chat.take(), "data: {\"n\":1001}\n\ndata: [DONE]\n\n");
  EXPECT_TRUE(events.ended);
  EXPECT_TRUE(chat.ended);
}

// HTTP drops blanks around a header value before it gets here; the value itself is checked
// byte by byte.
TEST(LastEventId, OnlyAPlainUnsignedNumberCounts) {
  struct Case {
    std::optional<std::string_view> value;
    std::uint64_t sent;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 0},
      {"3", 3},
      {"+3", 3},
      {"003", 3},
      {"", 0},
      {"3 ", 0},
      {" 3", 0},
      {"-3", 0},
      {"+", 0},
      {"++3", 0},
      {"3a", 0},
      {"abc", 0},
      {"3\t", 0},
      {"0x10", 0},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", 0},
      {"99999999999999999999", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(absent)"));
    EXPECT_EQ(last_event_id(c.value), c.sent);
  }
}

// A finished job with five events, followed again from several points.
TEST_F(JobRoutes, ResumesAfterTheLastEventSeen) {
  const auto [id, receipt] = submit();
  std::vector<std::string> events;
  change_job(id, [&](Job& job) {
    for (int n = 1; n <= 5; ++n) {
      events.push_back(R"({"n":)" + std::to_string(n) + "}");
      append_job_event(job, parse(events.back()));
    }
    finish_job(job, parse("{}"), now());
  });
  const std::string state = state_frame(id);
  auto contents = [&](int from) {
    std::string out;
    for (int n = from; n <= 5; ++n)
      out += content_frame(n, events[n - 1]);
    return out;
  };
  struct Case {
    std::optional<std::string> last_event_id;
    int first_content;
  };
  for (const Case& c : {Case{std::nullopt, 1}, Case{"3", 4}, Case{"+3", 4}, Case{"5", 6},
                        Case{"9", 6}, Case{"-3", 1}, Case{"3 x", 1}}) {
    SCOPED_TRACE(c.last_event_id.value_or("(absent)"));
    Headers headers{{"x-job-receipt", receipt}};
    if (c.last_event_id) headers.emplace_back("last-event-id", *c.last_event_id);
    Stream stream = follow(id, headers);
    EXPECT_EQ(stream.take(), state + contents(c.first_content) + std::string(end_frame));
    EXPECT_TRUE(stream.ended);
  }

  // Once the retention sweep has dropped the result, the events are gone too.
  clock_.advance(
      std::chrono::seconds((*state_)->records.lock()->settings.result_retention_seconds));
  ASSERT_EQ(json(beast_http::verb::get, "/api/v1/jobs/" + id, {{"x-job-receipt", receipt}}).status,
            200u);
  Stream stream = follow(id, {{"x-job-receipt", receipt}});
  const std::string expired = state_frame(id);
  EXPECT_NE(expired.find(R"("result_unavailable":"RESULT_EXPIRED")"), std::string::npos);
  EXPECT_EQ(stream.take(), expired + std::string(end_frame));
}

// Quiet for 15 s: the comment ":\n\n", counted again from it; a job that leaves the table
// ends the stream without "end".
TEST_F(JobRoutes, StreamKeepsAliveAndEndsWhenTheJobIsGone) {
  const auto [id, receipt] = submit();
  Stream stream = follow(id, {{"x-job-receipt", receipt}});
  EXPECT_EQ(stream.take(), state_frame(id));
  for (int step = 0; step < 299; ++step)
    clock_.advance(50ms);
  EXPECT_EQ(stream.take(), "");
  clock_.advance(50ms);
  EXPECT_EQ(stream.take(), ":\n\n");
  clock_.advance(15s);
  EXPECT_EQ(stream.take(), ":\n\n");

  {
    auto held = (*state_)->jobs.lock_for_change();
    held.jobs().clear();
  }
  clock_.advance(50ms);
  EXPECT_EQ(stream.take(), "");
  EXPECT_TRUE(stream.ended);
}

TEST_F(JobRoutes, StreamOfAnUnknownOrHiddenJobIsRefusedAlike) {
  const auto [id, receipt] = submit();
  for (const auto& [target, headers] : std::vector<std::pair<std::string, Headers>>{
           {"/api/v1/jobs/" + id + "/events", {}},
           {"/api/v1/jobs/" + id + "/events", {{"x-job-receipt", upper(receipt)}}},
           {"/api/v1/jobs/00000000-0000-4000-8000-000000000000/events", {}}}) {
    SCOPED_TRACE(target);
    const Answer answer = json(beast_http::verb::get, target, headers);
    EXPECT_EQ(answer.status, 404u);
    EXPECT_EQ(answer.body["error"]["code"], "UNKNOWN_JOB");
  }
}

// 501 jobs: the newest 500 first, all counted.
TEST_F(JobRoutes, ListingShowsTheNewest500AndCountsAll) {
  {
    auto held = (*state_)->jobs.lock_for_change();
    for (int n = 0; n < 501; ++n) {
      const auto status = n % 3 == 0 ? JobStatus::queued : JobStatus::failed;
      held.jobs().push_back(fixtures::job("job-" + std::to_string(n), "ip:127.0.0.1", "interactive",
                                          fixtures::admission_start, status));
    }
  }
  const Answer answer = json(beast_http::verb::get, "/api/v1/jobs");
  ASSERT_EQ(answer.status, 200u) << answer.body.dump();
  std::vector<std::string> keys;
  for (const auto& [key, value] : answer.body.items())
    keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"data", "maintenance", "counts", "truncated"}));
  ASSERT_EQ(answer.body["data"].size(), 500u);
  EXPECT_EQ(answer.body["data"][0]["id"], "job-500");
  EXPECT_EQ(answer.body["data"][499]["id"], "job-1");
  EXPECT_EQ(answer.body["counts"], parse(R"({"active":167,"history":334})"));
  EXPECT_EQ(answer.body["truncated"], true);
  EXPECT_EQ(answer.body["maintenance"], false);
}

// Both the detail and the listing expire a result past its retention before they answer.
TEST_F(JobRoutes, ResultsExpireBeforeEveryAnswer) {
  const auto [id, receipt] = submit();
  change_job(id, [&](Job& job) { finish_job(job, parse(R"({"answer":42})"), now()); });
  const Headers with_receipt{{"x-job-receipt", receipt}};
  Answer detail = json(beast_http::verb::get, "/api/v1/jobs/" + id, with_receipt);
  ASSERT_EQ(detail.status, 200u);
  EXPECT_EQ(detail.body["result"], parse(R"({"answer":42})"));
  EXPECT_EQ(base::json::write_json_compact(detail.body["job"]),
            base::json::write_json_compact((*state_)->jobs.lock().jobs()[0].metadata));

  const std::uint64_t retention = (*state_)->records.lock()->settings.result_retention_seconds;
  clock_.advance(std::chrono::seconds(retention));
  const Answer listing = json(beast_http::verb::get, "/api/v1/jobs");
  EXPECT_EQ(listing.body["data"][0]["result_info"]["state"], "expired");
  detail = json(beast_http::verb::get, "/api/v1/jobs/" + id, with_receipt);
  EXPECT_TRUE(detail.body["result"].is_null());
  EXPECT_EQ(detail.body["job"]["result_unavailable"], "RESULT_EXPIRED");
}

// Readers of one result share one written-out copy of it, and each gets the bytes the whole
// object would give; the copy goes with the result.
TEST_F(JobRoutes, ReadersOfAResultShareOneCopy) {
  const auto [id, receipt] = submit();
  const JsonValue result = parse(R"({"answer":"\u00e9\"x\"","n":[1,2.5,null]})");
  change_job(id, [&](Job& job) { finish_job(job, result, now()); });
  const Headers with_receipt{{"x-job-receipt", receipt}};
  const Response first = call(beast_http::verb::get, "/api/v1/jobs/" + id, with_receipt);
  const Response second = call(beast_http::verb::get, "/api/v1/jobs/" + id, with_receipt);
  ASSERT_EQ(first.status, beast_http::status::ok);
  JsonValue whole = JsonValue::object();
  whole["job"] = parse(base::json::write_json_compact((*state_)->jobs.lock().jobs()[0].metadata));
  whole["result"] = result;
  EXPECT_EQ(whole_body(first), base::json::write_json_compact(whole));
  EXPECT_EQ(whole_body(second), whole_body(first));
  ASSERT_EQ(first.pieces.size(), 3u);
  ASSERT_EQ(second.pieces.size(), 3u);
  EXPECT_EQ(first.pieces[1], second.pieces[1]);
  EXPECT_EQ(first.body_size(), whole_body(first).size());

  const std::uint64_t retention = (*state_)->records.lock()->settings.result_retention_seconds;
  clock_.advance(std::chrono::seconds(retention));
  const Answer expired = json(beast_http::verb::get, "/api/v1/jobs/" + id, with_receipt);
  EXPECT_TRUE(expired.body["result"].is_null());
  EXPECT_EQ((*state_)->jobs.lock().jobs()[0].result_text, nullptr);
}

// Followers of one streamed job hold its chunk texts, not copies of them: however many streams
// wait with a chunk unsent, of either route, its text is in memory once.
TEST_F(JobRoutes, FollowersOfAStreamShareItsChunkTexts) {
  const auto [id, receipt] = submit();
  const std::string text(4096, 'x');
  change_job(id, [&](Job& job) {
    job.events.push_back(StoredEvent::written(text, text.size()));
    announce_job_change(job);
  });
  auto queue = state_->job_queue();
  std::vector<std::unique_ptr<base::http::EventSource>> followers;
  for (int k = 0; k < 3; ++k)
    followers.push_back(job_events(queue, id, 0));
  followers.push_back(chat_completion_events(queue, id));
  std::vector<const std::string*> held;
  for (auto& follower : followers) {
    for (;;) {
      auto polled = follower->poll();
      ASSERT_EQ(polled.kind, base::http::EventSource::Poll::Kind::event);
      if (polled.event.data_text() != text) continue;  // the state frame first
      held.push_back(polled.event.shared_data.get());
      break;
    }
  }
  ASSERT_EQ(held.size(), followers.size());
  EXPECT_NE(held.front(), nullptr);
  for (const std::string* one : held)
    EXPECT_EQ(one, held.front()) << "a follower copied the chunk";
}

// Queued: cancelled at once and stored; loading: only flagged, for the runner; finished: left
// as it was. Every cancel writes the table.
TEST_F(JobRoutes, CancelFinishesQueuedJobsAndFlagsRunningOnes) {
  const auto [queued, queued_receipt] = submit();
  const auto [loading, loading_receipt] = submit();
  const auto [done, done_receipt] = submit();
  change_job(loading, [&](Job& job) {
    job.metadata.status = JobStatus::loading;
    job.metadata.started_at = now();
  });
  change_job(done, [&](Job& job) { finish_job(job, parse("{}"), now()); });
  clock_.advance(5s);

  const std::vector<std::pair<std::string, std::string>> jobs = {
      {queued, queued_receipt}, {loading, loading_receipt}, {done, done_receipt}};
  for (const auto& [id, receipt] : jobs) {
    const Answer answer =
        json(beast_http::verb::delete_, "/api/v1/jobs/" + id, {{"x-job-receipt", receipt}});
    EXPECT_EQ(answer.status, 200u) << answer.body.dump();
    EXPECT_EQ(answer.body, parse(R"({"accepted":true})"));
  }
  const auto stored = parse_jobs_json(testing::read_file(data_ / "jobs.json")).value();
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0].status, JobStatus::cancelled);
  EXPECT_EQ(stored[0].error, "REQUEST_CANCELLED");
  EXPECT_EQ(stored[0].completed_at, fixtures::admission_start + 5);
  EXPECT_EQ(stored[0].started_at, std::nullopt);
  EXPECT_EQ(stored[1].status, JobStatus::loading);
  EXPECT_EQ(stored[2].status, JobStatus::completed);
  auto held = (*state_)->jobs.lock_for_change();
  EXPECT_TRUE(find_job(held.jobs(), loading)->cancel_requested);
  EXPECT_FALSE(find_job(held.jobs(), done)->cancel_requested);
  EXPECT_TRUE(find_job(held.jobs(), done)->result.has_value());
}

// Cancelling a loading job only flags it for the job runner, which watches the job's changes:
// a watcher wakes at once, long before its own 25 ms check.
TEST_F(JobRoutes, CancelOfALoadingJobWakesItsWatcherAtOnce) {
  const auto [id, receipt] = submit();
  change_job(id, [](Job& job) { job.metadata.status = JobStatus::loading; });
  JobFollower runner(state_->job_queue(), id);
  EXPECT_TRUE(runner.read([](const Job* job) { return job != nullptr; }));
  bool woke = false;
  asio::co_spawn(io_, wait_and_mark(runner, woke), asio::detached);
  io_.restart();
  io_.poll();
  EXPECT_FALSE(woke);
  EXPECT_EQ(
      json(beast_http::verb::delete_, "/api/v1/jobs/" + id, {{"x-job-receipt", receipt}}).status,
      200u);
  io_.restart();
  io_.poll();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock_.sleepers(), 0u);
}

// A failed write is answered with the storage error; the cancel stays in memory.
TEST_F(JobRoutes, CancelReportsAFailedWriteAndKeepsTheChange) {
  const auto [id, receipt] = submit();
  fs::remove(data_ / "jobs.json");
  fs::create_directories(data_ / "jobs.json" / "in-the-way");
  const Answer answer = json(beast_http::verb::delete_, "/api/v1/admin/jobs/" + id);
  EXPECT_EQ(answer.status, 500u) << answer.body.dump();
  EXPECT_EQ(answer.body["error"]["code"], "STORAGE_UNAVAILABLE");
  EXPECT_EQ(find_job((*state_)->jobs.lock().jobs(), id)->metadata.status, JobStatus::cancelled);
}

// With client keys required, an anonymous count is still told where counting went, while an
// anonymous chat job is refused for its missing scope.
TEST_F(JobRoutes, CountsAreRefusedBeforeTheScope) {
  (*state_)->records.lock()->settings.require_client_keys = true;
  const std::string request = R"({"model":"m","input":"x"})";
  struct Case {
    std::string body;
    unsigned status;
    std::string code;
  };
  for (const Case& c : {
           Case{R"({"kind":"count","request":)" + request + "}", 400,
                "COUNT_ROUTE_REMOVED_USE_RESPONSES_INPUT_TOKENS"},
           Case{R"({"api":"responses_input_tokens","request":)" + request + "}", 400,
                "COUNT_ROUTE_REMOVED_USE_RESPONSES_INPUT_TOKENS"},
           Case{R"({"request":)" + request + "}", 401, "ACCESS_DENIED"},
       }) {
    SCOPED_TRACE(c.body);
    const Answer answer = json(beast_http::verb::post, "/api/v1/jobs", {}, c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body["error"]["code"], c.code);
  }
  EXPECT_TRUE((*state_)->jobs.lock().jobs().empty());
}

}  // namespace
}  // namespace korvel::server::jobs

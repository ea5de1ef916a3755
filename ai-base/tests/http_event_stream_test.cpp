/*
 * Checks how server events become the bytes of a streamed answer: first the text frame of one
 * event, then a response body that draws events from a source and hands them out in chunks. The
 * test keeps the Script and fills it, while the response owns the ScriptedSource that reads it.
 * Each pull() starts one read of the body and runs what is ready, so a test can tell an answer
 * from a wait. Time comes from a ManualClock, so the keep-alive falls due only when a test
 * advances it.
 */
#include "korvel/base/http/event_stream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "async_test_support.hpp"
#include "korvel/base/async/change_signal.hpp"

namespace korvel::base::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A line break in the event name or id would begin a field of the sender's choosing, so such an
// event gets no frame at all. Data can hold breaks because it is split over several lines. Empty
// names leave their lines out, yet empty data still writes one.
TEST(EventStreamTest, FramesKeepFieldOrderAndRefuseLineBreaksInNames) {
  struct Case {
    ServerEvent event;
    std::optional<std::string> frame;
  };
  const std::vector<Case> cases = {
      {{"", "", R"({"a":1})"}, "data: {\"a\":1}\n\n"},
      {{"state", "", "{}"}, "event: state\ndata: {}\n\n"},
      {{"content", "7", "[1]"}, "event: content\nid: 7\ndata: [1]\n\n"},
      {{"", "", "[DONE]"}, "data: [DONE]\n\n"},
      {{"", "", ""}, "data: \n\n"},
      // Each line of the data is a data line of its own.
      {{"", "", "one\ntwo\r\nthree\rfour"}, "data: one\ndata: two\ndata: three\ndata: four\n\n"},
      {{"state\ndata: forged", "", "{}"}, std::nullopt},
      {{"state", "1\r", "{}"}, std::nullopt},
      {{"state", std::string("1\0", 2), "{}"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event.event + "|" + c.event.id + "|" + c.event.data);
    EXPECT_EQ(event_frame(c.event), c.frame);
  }
}

// A source whose events the test hands in, announcing each.
class ScriptedSource final : public EventSource {
 public:
  // Lives outside the source because the response takes the source over. Declare it before the
  // response, so that it outlives the reference the source holds.
  struct Script {
    std::deque<ServerEvent> ready;
    bool ended = false;
    ChangeSignal changed;
    int waits = 0;
  };
  explicit ScriptedSource(Script& script) : script_(script) {}

  Poll poll() override {
    // The version is noted before the queue is looked at: a change announced after this point then
    // counts as new for wait_until, and no wakeup is lost.
    seen_ = script_.changed.version();
    if (!script_.ready.empty()) {
      ServerEvent e = std::move(script_.ready.front());
      script_.ready.pop_front();
      return Poll::ready(std::move(e));
    }
    return script_.ended ? Poll::finished() : Poll::later();
  }
  asio::awaitable<bool> wait_until(const Clock& clock,
                                   std::chrono::steady_clock::time_point due) override {
    ++script_.waits;
    co_return co_await script_.changed.wait_past_until(seen_, clock, due);
  }

 private:
  Script& script_;
  std::uint64_t seen_ = 0;
};

// A missing chunk has three meanings: still waiting while done is false, the end of the stream
// once done is true, or a cut stream when failed is set as well.
struct Pull {
  bool done = false;
  std::optional<std::string> chunk;
  bool failed = false;
};

// The completion writes to `into` by reference and may run in a later run_ready, so `into` must
// stay alive and must not serve another pull until done is set.
void pull(asio::io_context& io, StreamBody& body, Pull& into) {
  into = Pull{};
  asio::co_spawn(io, body.next(), [&into](std::exception_ptr e, std::optional<std::string> chunk) {
    into.done = true;
    into.failed = e != nullptr;
    into.chunk = std::move(chunk);
  });
  testing::run_ready(io);
}

// The answer's headers, a frame as soon as the source announces it (the clock stands still),
// the keep-alive after 15 s without a frame and counted again from each frame, and the end.
TEST(EventStreamTest, WakesOnTheSourceAndKeepsAliveAfterFifteenQuietSeconds) {
  asio::io_context io;
  ManualClock clock;
  ScriptedSource::Script script;
  Response response = event_stream_response(std::make_unique<ScriptedSource>(script), clock);
  EXPECT_EQ(response.status, beast_http::status::ok);
  EXPECT_EQ(response.headers[beast_http::field::content_type], "text/event-stream");
  EXPECT_EQ(response.headers[beast_http::field::cache_control], "no-cache");
  ASSERT_NE(response.stream, nullptr);
  StreamBody& body = *response.stream;

  Pull got;
  pull(io, body, got);
  EXPECT_FALSE(got.done);
  script.ready.push_back({"content", "1", "{}"});
  script.changed.announce();
  testing::run_ready(io);
  ASSERT_TRUE(got.done);
  EXPECT_EQ(got.chunk, "event: content\nid: 1\ndata: {}\n\n");
  EXPECT_EQ(clock.sleepers(), 0u) << "the keep-alive wait was left behind";

  // These 10 s pass with no pull open and still count, since the quiet time runs from the last
  // frame: 10 s + 4999 ms is 1 ms short of the keep-alive.
  clock.advance(10s);
  pull(io, body, got);
  EXPECT_FALSE(got.done);
  clock.advance(4999ms);
  testing::run_ready(io);
  EXPECT_FALSE(got.done);
  clock.advance(1ms);
  testing::run_ready(io);
  ASSERT_TRUE(got.done);
  EXPECT_EQ(got.chunk, ":\n\n");

  pull(io, body, got);
  clock.advance(15s);
  testing::run_ready(io);
  EXPECT_EQ(got.chunk, ":\n\n");

  pull(io, body, got);
  EXPECT_FALSE(got.done);
  script.ended = true;
  script.changed.announce();
  testing::run_ready(io);
  ASSERT_TRUE(got.done);
  EXPECT_FALSE(got.failed);
  EXPECT_EQ(got.chunk, std::nullopt);
}

// Events that piled up between two pulls go out together, whole and in order; a large pile
// is cut into several chunks at frame boundaries, and the end after them comes once all are out.
TEST(EventStreamTest, ReadyEventsGoOutTogetherInOrder) {
  asio::io_context io;
  ManualClock clock;
  ScriptedSource::Script script;
  Response response = event_stream_response(std::make_unique<ScriptedSource>(script), clock);
  StreamBody& body = *response.stream;

  std::string expected;
  const std::string filler(1000, 'x');
  for (int n = 1; n <= 300; ++n) {
    ServerEvent event{"content", std::to_string(n),
                      "{\"n\":" + std::to_string(n) + ",\"f\":\"" + filler + "\"}"};
    expected += *event_frame(event);
    script.ready.push_back(std::move(event));
  }
  script.ended = true;
  script.changed.announce();

  std::string written;
  int chunks = 0;
  Pull got;
  for (;;) {
    pull(io, body, got);
    ASSERT_TRUE(got.done) << "a pull waited although events were ready";
    ASSERT_FALSE(got.failed);
    if (!got.chunk) break;
    ++chunks;
    // What the chunk takes is what a slow reader's connection holds while it waits.
    EXPECT_LE(got.chunk->capacity(),
              got.chunk->size() + std::max<std::size_t>(4096, got.chunk->size() / 4))
        << "chunk " << chunks << " takes far more room than its bytes";
    written += *got.chunk;
  }
  EXPECT_EQ(written, expected);
  EXPECT_GT(chunks, 1) << "300 kB of frames went out in one chunk";
  EXPECT_LT(chunks, 300) << "ready frames went out one per chunk";
  // Each poll found an event or the end, so the body had no reason to wait on the source.
  EXPECT_EQ(script.waits, 0);
}

TEST(EventStreamTest, AnEventThatCannotBeFramedCutsTheStream) {
  asio::io_context io;
  ManualClock clock;
  ScriptedSource::Script script;
  script.ready.push_back({"a\nb", "", "{}"});
  Response response = event_stream_response(std::make_unique<ScriptedSource>(script), clock);
  Pull got;
  pull(io, *response.stream, got);
  ASSERT_TRUE(got.done);
  EXPECT_TRUE(got.failed);

  // Frames ready before the bad one still go out; the stream is cut after them.
  ScriptedSource::Script later;
  // The first pull joins both good frames into one chunk and holds the failure back for the second
  // pull. The event after the bad one is not sent.
  later.ready.push_back({"", "", "one"});
  later.ready.push_back({"", "", "two"});
  later.ready.push_back({"a\nb", "", "{}"});
  later.ready.push_back({"", "", "never"});
  Response cut = event_stream_response(std::make_unique<ScriptedSource>(later), clock);
  pull(io, *cut.stream, got);
  ASSERT_TRUE(got.done);
  EXPECT_FALSE(got.failed);
  EXPECT_EQ(got.chunk, "data: one\n\ndata: two\n\n");
  pull(io, *cut.stream, got);
  ASSERT_TRUE(got.done);
  EXPECT_TRUE(got.failed);
}

}  // namespace
}  // namespace korvel::base::http

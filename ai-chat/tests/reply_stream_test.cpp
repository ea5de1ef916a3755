// The reply task's rules without a server: the numbering and types of streamed events, the
// 80 ms cadence of writes with the first delta at once, the size limits at both sides, the
// final response taken into the message, the request body's keys and limit, and when the
// server is asked to stream.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvel/base/json.hpp"
#include "korvel/chat/application/reply_stream.hpp"

namespace korvel::chat::application {
namespace {

using base::json::JsonValue;
using std::chrono::milliseconds;
using Time = std::chrono::steady_clock::time_point;

// A text that can't be read fails the test but still returns null, because ASSERT can't be used in
// a function that returns a value.
JsonValue parse(std::string_view text) {
  auto value = base::json::read_json_bytes<JsonValue>(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : JsonValue();
}

// Goes through the JSON writer, so the text is escaped as needed and the number stays an integer.
std::string delta(int sequence, std::string_view text) {
  JsonValue event = JsonValue::object();
  event["type"] = "response.output_text.delta";
  event["sequence_number"] = sequence;
  event["delta"] = text;
  return base::json::write_json_compact(event);
}

// The status "waiting" is the mark of an untouched message: cases that must change nothing expect
// to find it again.
store::ChatMessage placeholder() {
  store::ChatMessage message;
  message.id = "m-1";
  message.chat_id = "c-1";
  message.role = "assistant";
  message.status = "waiting";
  return message;
}

// What one run of events left behind. The message is kept after a failure too, since text received
// before the error must survive it.
struct Streamed {
  std::string code = "ok";  // of the event that failed, or "ok"
  std::size_t taken = 0;    // events taken before it
  store::ChatMessage message = placeholder();
  bool terminal = false;
};

// Feeds events until the first refusal, all at the same instant, so timing plays no part. The
// reply writes into out.message directly, which is why the text can be read from the result
// afterwards.
Streamed stream(const std::vector<std::string>& events) {
  Streamed out;
  StreamedReply reply(out.message, Time{});
  for (const auto& data : events) {
    auto taken = reply.take_event(data, Time{});
    if (!taken) {
      out.code = taken.error().code;
      break;
    }
    ++out.taken;
  }
  out.terminal = reply.terminal().has_value();
  return out;
}

TEST(StreamedReplyTest, EventsMustBeNumberedInOrderAndEndAtTheTerminalOne) {
  const std::string completed =
      R"({"type":"response.completed","sequence_number":2,"response":{}})";
  struct Case {
    const char* what;
    std::vector<std::string> events;
    const char* code;
    std::size_t taken;
    const char* text;
    bool terminal;
  };
  // Numbers start at 0 and rise by one: after 0 and 1, a 3 is refused and "ab" stays. The number
  // must be an integer, so 0.0 fails although it equals 0. After the terminal event even the right
  // next number is refused. A server's failure code is passed on only in an accepted form:
  // CONTEXT_FULL_2 is kept, bad-code becomes SERVER_REQUEST_FAILED, and no error at all gives
  // GENERATION_FAILED.
  const Case cases[] = {
      {"two deltas and the end",
       {delta(0, "Hel"), delta(1, "lo"), completed},
       "ok",
       3,
       "Hello",
       true},
      {"a gap",
       {delta(0, "a"), delta(1, "b"), delta(3, "c")},
       "INVALID_RESPONSE_STREAM",
       2,
       "ab",
       false},
      {"an event after the end",
       {delta(0, "a"), delta(1, "b"), completed, delta(3, "c")},
       "INVALID_RESPONSE_STREAM",
       3,
       "ab",
       true},
      {"no number", {R"({"type":"response.created"})"}, "INVALID_RESPONSE_STREAM", 0, "", false},
      {"a number as text",
       {R"({"type":"x","sequence_number":"0"})"},
       "INVALID_RESPONSE_STREAM",
       0,
       "",
       false},
      {"a fraction",
       {R"({"type":"x","sequence_number":0.0})"},
       "INVALID_RESPONSE_STREAM",
       0,
       "",
       false},
      {"a negative start",
       {R"({"type":"x","sequence_number":-1})"},
       "INVALID_RESPONSE_STREAM",
       0,
       "",
       false},
      {"not JSON: the end marker of other streams",
       {delta(0, "a"), "[DONE]"},
       "INVALID_DATA",
       1,
       "a",
       false},
      {"unknown and untyped events count but change nothing",
       {R"({"type":"response.created","sequence_number":0})", R"({"sequence_number":1})",
        R"({"type":7,"sequence_number":2})", delta(3, "x")},
       "ok",
       4,
       "x",
       false},
      {"a delta that is not text",
       {R"({"type":"response.output_text.delta","sequence_number":0,"delta":5})"},
       "INVALID_RESPONSE_STREAM",
       0,
       "",
       false},
      {"a failed response with a code",
       {delta(0, "a"),
        R"({"type":"response.failed","sequence_number":1,"response":{"error":{"code":"CONTEXT_FULL_2"}}})"},
       "CONTEXT_FULL_2",
       1,
       "a",
       false},
      {"a failed response with a code that breaks the rule",
       {R"({"type":"response.failed","sequence_number":0,"response":{"error":{"code":"bad-code"}}})"},
       "SERVER_REQUEST_FAILED",
       0,
       "",
       false},
      {"a failed response without an error",
       {R"({"type":"response.failed","sequence_number":0,"response":{}})"},
       "GENERATION_FAILED",
       0,
       "",
       false},
      {"an incomplete end without a response",
       {delta(0, "a"), R"({"type":"response.incomplete","sequence_number":1})"},
       "ok",
       2,
       "a",
       true},
  };
  for (const auto& c : cases) {
    const Streamed out = stream(c.events);
    EXPECT_EQ(out.code, c.code) << c.what;
    EXPECT_EQ(out.taken, c.taken) << c.what;
    EXPECT_EQ(out.message.text, c.text) << c.what;
    EXPECT_EQ(out.terminal, c.terminal) << c.what;
    // The first text moves the message from "waiting" to "responding"; events without text leave
    // the status alone.
    EXPECT_EQ(out.message.status, std::string(c.text).empty() ? "waiting" : "responding") << c.what;
  }
}

TEST(StreamedReplyTest, DeltasTenMillisecondsApartAreFlushedEveryEightyTheFirstAtOnce) {
  store::ChatMessage message = placeholder();
  const Time start{std::chrono::hours(1)};
  // The reply is built a second before the first delta, so well over 80 ms have passed when that
  // delta arrives.
  StreamedReply reply(message, start - std::chrono::seconds(1));
  std::vector<int> flushed_at;
  for (int i = 0; i < 30; ++i) {
    const Time now = start + milliseconds(10 * i);
    auto flush = reply.take_event(delta(i, "w"), now);
    ASSERT_TRUE(flush);
    // take_event only says that a write is due. The caller reports the write through flushed, and
    // the next 80 ms count from that time.
    if (*flush) {
      flushed_at.push_back(10 * i);
      reply.flushed(now);
    }
  }
  // Deltas arrive from 0 to 290 ms. After 240 the next write would be due at 320, so the last five
  // deltas are in the text without a write of their own.
  EXPECT_EQ(flushed_at, (std::vector<int>{0, 80, 160, 240}));
  EXPECT_EQ(message.text, std::string(30, 'w'));
}

TEST(StreamedReplyTest, TheStreamedTextMayReachEightMebibytesAndNotOneByteMore) {
  // One byte short of the limit: "b" fills it exactly, and "bc" would pass it by one.
  const std::string most(kMaxReplyTextBytes - 1, 'a');
  // std::pair turns the literals into const char*, so entries with texts of different length share
  // one type and fit in one list. The check below therefore compares through std::string, by
  // content and not by pointer.
  for (const auto& [last, code] : {std::pair{"b", "ok"}, std::pair{"bc", "RESPONSE_TOO_LARGE"}}) {
    const Streamed out = stream({delta(0, most), delta(1, last)});
    EXPECT_EQ(out.code, code) << last;
    // Nothing of a refused delta is appended.
    EXPECT_EQ(out.message.text.size(),
              code == std::string("ok") ? kMaxReplyTextBytes : most.size());
  }
}

// Builds the smallest response that carries text: one message item holding one output_text part.
JsonValue response_of(std::string_view status, std::string_view text) {
  JsonValue part = JsonValue::object();
  part["type"] = "output_text";
  part["text"] = text;
  JsonValue item = JsonValue::object();
  item["type"] = "message";
  item["content"] = JsonValue::array({part});
  JsonValue response = JsonValue::object();
  response["status"] = status;
  response["output"] = JsonValue::array({item});
  return response;
}

TEST(FinishResponseTest, TheFinalResponseDecidesTextAndStatus) {
  struct Case {
    const char* what;
    const char* streamed_text;  // nullptr: not streamed
    JsonValue response;
    const char* code;
    const char* status;
    std::optional<std::string> error;
    const char* text;
  };
  // Streamed text must equal the final text, but an empty stream accepts whatever the response
  // holds. "incomplete" is a success with an error code set on the message. With another status
  // the text is still taken, "H" here, though the status stays "waiting". A text over the limit
  // isn't taken at all.
  const Case cases[] = {
      {"whole, completed", nullptr, response_of("completed", "Hi"), "ok", "completed", {}, "Hi"},
      {"streamed, equal", "Hi", response_of("completed", "Hi"), "ok", "completed", {}, "Hi"},
      {"streamed, different",
       "Ho",
       response_of("completed", "Hi"),
       "INVALID_RESPONSE_STREAM",
       "waiting",
       {},
       "Ho"},
      {"streamed, nothing came", "", response_of("completed", "Hi"), "ok", "completed", {}, "Hi"},
      {"incomplete", nullptr, response_of("incomplete", "H"), "ok", "incomplete",
       "OUTPUT_BUDGET_REACHED", "H"},
      {"another status",
       nullptr,
       response_of("failed", "H"),
       "GENERATION_FAILED",
       "waiting",
       {},
       "H"},
      {"no output",
       nullptr,
       parse(R"({"status":"completed"})"),
       "INVALID_SERVER_RESPONSE",
       "waiting",
       {},
       ""},
      {"a null response", "", JsonValue(), "INVALID_SERVER_RESPONSE", "waiting", {}, ""},
      {"too long",
       nullptr,
       response_of("completed", std::string(kMaxReplyTextBytes + 1, 'x')),
       "RESPONSE_TOO_LARGE",
       "waiting",
       {},
       ""},
  };
  for (const auto& c : cases) {
    store::ChatMessage message = placeholder();
    // nullptr means the reply wasn't streamed, while an empty string means it was and nothing
    // arrived; both start from an empty text, and the flag passed below tells them apart.
    if (c.streamed_text) message.text = c.streamed_text;
    const auto finished = finish_response(message, c.response, c.streamed_text != nullptr);
    EXPECT_EQ(finished ? std::string("ok") : finished.error().code, c.code) << c.what;
    EXPECT_EQ(message.status, c.status) << c.what;
    EXPECT_EQ(message.error, c.error) << c.what;
    EXPECT_EQ(message.text, c.text) << c.what;
  }
}

TEST(ReplyRequestTest, ReasoningIsTurnedOffOnlyWhereTheModelOffersNone) {
  store::ChatMessage message = placeholder();
  message.model = "m";
  // Only a list containing "none" counts; the bare string "none" doesn't. Where reasoning can't be
  // turned off, the key is left out of the body altogether, so the model's own default applies.
  const std::pair<const char*, bool> cases[] = {
      {R"({"id":"m","reasoning":{"efforts":["low","none","high"]}})", true},
      {R"({"id":"m","reasoning":{"efforts":["low","high"]}})", false},
      {R"({"id":"m","reasoning":{"efforts":"none"}})", false},
      {R"({"id":"m","reasoning":null})", false},
      {R"({"id":"m"})", false},
  };
  for (const auto& [record, off] : cases) {
    const JsonValue body = reply_request_body(message, JsonValue::array(), parse(record));
    EXPECT_EQ(base::json::write_json_compact(body),
              off ? R"({"model":"m","input":[],"reasoning":{"effort":"none"}})"
                  : R"({"model":"m","input":[]})")
        << record;
  }
}

TEST(ReplyRequestTest, TheBodyMayBeThirtyTwoMebibytesLessEightKibibytes) {
  store::ChatMessage message = placeholder();
  message.model = "m";
  // The JSON around the text is 26 bytes. Each 'a' is written as one byte, so a text of the limit
  // less 26 makes a body of exactly the limit.
  const std::size_t frame = std::string(R"({"model":"m","input":[""]})").size();
  for (const auto& [bytes, code] :
       {std::pair{kMaxReplyRequestBytes, "ok"},
        std::pair{kMaxReplyRequestBytes + 1, "CONVERSATION_TOO_LARGE"}}) {
    JsonValue input = JsonValue::array({std::string(bytes - frame, 'a')});
    // The null model record matters for the size: it adds no reasoning key, which the frame
    // doesn't account for.
    const auto text = reply_request_text(reply_request_body(message, input, JsonValue()));
    EXPECT_EQ(text ? std::string("ok") : text.error().code, code);
    if (text) {
      EXPECT_EQ(text->size(), kMaxReplyRequestBytes);
    }
  }
}

TEST(ReplyRequestTest, OnlyIncrementalOutputEventsMeanStreaming) {
  // The value must match exactly, so a shorter word or a plain true doesn't count. A missing or
  // null level, even a null document, means no streaming and isn't an error.
  const std::pair<const char*, bool> cases[] = {
      {R"({"capabilities":{"responses":{"streaming":"incremental_output_events"}}})", true},
      {R"({"capabilities":{"responses":{"streaming":"incremental"}}})", false},
      {R"({"capabilities":{"responses":{"streaming":true}}})", false},
      {R"({"capabilities":{"responses":{}}})", false},
      {R"({"capabilities":null})", false},
      {R"({})", false},
      {R"(null)", false},
  };
  for (const auto& [discovery, streams] : cases)
    EXPECT_EQ(server_streams_replies(parse(discovery)), streams) << discovery;
}

}  // namespace
}  // namespace korvel::chat::application

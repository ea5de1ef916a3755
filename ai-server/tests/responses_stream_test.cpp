// Engine streams of a Responses job: recorded chunk sequences turned into live events and the
// final reply, every malformed chunk refused at the chunk that breaks the rule, the 8 MiB
// bound at its edge, and the closing events that complete what the live events began.
#include "korvel/server/responses/stream_conversion.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "korvel/server/jobs/memory.hpp"
#include "korvel/server/responses/reply_objects.hpp"
#include "korvel/server/responses/stream_events.hpp"

#include "responses_json.hpp"

namespace korvel::server::responses {
namespace {

using base::json::JsonValue;

using testing::compact;
using testing::parse;

// One choice's chunk.
std::string delta(std::string_view members, std::string_view after = "") {
  // The `after` text lands behind the closing brace of the delta but still inside the choice, so
  // it must bring its own leading comma: delta("", ",\"finish_reason\":\"stop\"") gives an empty
  // delta with a finish reason beside it.
  return R"({"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":{)" +
         std::string(members) + "}" + std::string(after) + "}]}";
}
// The reason is pasted in as raw JSON, so a text reason needs its own quotes. That is what lets a
// case below pass a bare 0 to send a reason that is not a text.
std::string finish(std::string_view reason) {
  return delta("", R"(,"finish_reason":)" + std::string(reason));
}
// Wraps the members as a single entry of the tool_calls list; a test that needs several entries in
// one chunk has to spell the list out through delta.
std::string call(std::string_view members) {
  return delta(R"("tool_calls":[{)" + std::string(members) + "}]");
}

// What a stream gave: each chunk's events (compact, one line each), then the final reply or
// the first error's code with the number of the chunk that failed.
struct StreamRun {
  // On a failed run this still holds the events of the chunks accepted before the failure.
  std::vector<std::string> events;
  // Either the compact reply or "CODE at N STATUS", where N counts chunks from 0 and is the word
  // "end" when the chunks passed but the closing step failed.
  std::string outcome;
  // Set only when the whole stream succeeded, so its presence tells a real reply from an error
  // text in `outcome`.
  std::optional<JsonValue> reply;
};

// Feeds the chunks in order to one converter, which carries the state from chunk to chunk, and
// stops at the first refusal. The default job id "j1" is what puts "j1" into item ids such as
// msg_j1 and fc_j1_0 in the expectations.
StreamRun run(const std::vector<std::string>& chunks, std::string job_id = "j1") {
  StreamRun result;
  StreamConverter converter = new_stream_converter(std::move(job_id));
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    const auto events = convert_stream_chunk(converter, parse(chunks[k]));
    if (!events) {
      // Chunk number and status are both part of the text, so a comparison of outcomes also pins
      // where the stream was refused, as in "INVALID_ENGINE_STREAM at 1 503".
      result.outcome = events.error().code + " at " + std::to_string(k) + " " +
                       std::to_string(events.error().status);
      return result;
    }
    for (const JsonValue& event : *events)
      result.events.push_back(compact(event));
  }
  // Finishing takes the converter by move: no chunk may be fed to it afterwards. Faults that show
  // only once the stream is over, such as a missing finish reason, come out here.
  auto reply = finish_stream_conversion(std::move(converter));
  if (!reply) {
    result.outcome = reply.error().code + " at end " + std::to_string(reply.error().status);
    return result;
  }
  // The text has to be made before the next line moves the reply's value away.
  result.outcome = compact(*reply);
  result.reply = std::move(*reply);
  return result;
}

// The opening chunk with empty content adds no delta of its own, a repeated role is accepted, and
// a chunk with an empty choices list may still bring the usage after the finish reason.
TEST(StreamConversion, TextWithUsage) {
  const StreamRun r = run({delta(R"("role":"assistant","content":"")"), delta(R"("content":"Hel")"),
                           delta(R"("role":"assistant","content":"lo")"), finish(R"("stop")"),
                           R"({"choices":[],"usage":{"prompt_tokens":3}})"});
  EXPECT_EQ(
      r.events,
      (std::vector<std::string>{
          R"({"type":"response.output_item.added","output_index":0,"item":{"type":"message","id":"msg_j1","role":"assistant","status":"in_progress","content":[]}})",
          R"({"type":"response.content_part.added","item_id":"msg_j1","output_index":0,"content_index":0,"part":{"type":"output_text","text":"","annotations":[],"logprobs":[]}})",
          R"({"type":"response.output_text.delta","item_id":"msg_j1","output_index":0,"content_index":0,"delta":"Hel","logprobs":[]})",
          R"({"type":"response.output_text.delta","item_id":"msg_j1","output_index":0,"content_index":0,"delta":"lo","logprobs":[]})",
      }));
  // The two deltas are joined to "Hello". The extra _korvel_stream_order member records the ids of
  // the items announced live, in the order of their announcement, which is also their output
  // index.
  EXPECT_EQ(
      r.outcome,
      R"({"choices":[{"index":0,"message":{"role":"assistant","content":"Hello"},"finish_reason":"stop"}],"usage":{"prompt_tokens":3},"_korvel_stream_order":["msg_j1"]})");
}

// Reasoning text is gathered into the reply ("Think" + "ing") without a live event. Null content
// and a null "reasoning" member are tolerated, and empty content does not announce a message, so
// the stream order stays empty.
TEST(StreamConversion, ReasoningGivesNoEvents) {
  const StreamRun only = run({delta(R"("reasoning_content":"Think")"),
                              delta(R"("reasoning_content":"ing","content":null,"reasoning":null)"),
                              delta(R"("content":"")", R"(,"finish_reason":"stop")"),
                              R"({"choices":[],"usage":null})"});
  EXPECT_TRUE(only.events.empty());
  EXPECT_EQ(
      only.outcome,
      R"({"choices":[{"index":0,"message":{"role":"assistant","content":"","reasoning_content":"Thinking"},"finish_reason":"stop"}],"usage":null,"_korvel_stream_order":[]})");
}

// The id arrives as "call_" + "9" and the arguments start as {"ci + ty":, all held back while the
// name is missing. The third call chunk brings the name and releases one delta with {"city":. The
// fourth repeats the full id and name, which is accepted as a repeat and not appended, so the id
// stays call_9.
TEST(StreamConversion, ToolCallSplitAcrossChunks) {
  const StreamRun r = run({
      delta(R"("content":"Let me look.")"),
      call(R"("index":0,"id":"call_","type":"function","function":{"arguments":"{\"ci"})"),
      call(R"("index":0,"id":"9","function":{"arguments":"ty\":"})"),
      call(R"("index":0,"function":{"name":"get_weather","arguments":""})"),
      call(R"("index":0,"id":"call_9","function":{"name":"get_weather","arguments":"\"Oslo\"}"})"),
      finish(R"("tool_calls")"),
  });
  // Three events belong to the message (item, part, text delta) and three to the call. The
  // assertion is fatal because the checks below index into the list.
  ASSERT_EQ(r.events.size(), 6u) << r.outcome;
  // The call is announced once its id and name are known, with everything gathered so far.
  EXPECT_EQ(
      r.events[3],
      R"({"type":"response.output_item.added","output_index":1,"item":{"type":"function_call","id":"fc_j1_0","call_id":"call_9","name":"get_weather","arguments":"","status":"in_progress"}})");
  EXPECT_EQ(
      r.events[4],
      R"({"type":"response.function_call_arguments.delta","item_id":"fc_j1_0","output_index":1,"delta":"{\"city\":"})");
  EXPECT_EQ(
      r.events[5],
      R"({"type":"response.function_call_arguments.delta","item_id":"fc_j1_0","output_index":1,"delta":"\"Oslo\"}"})");
  EXPECT_EQ(
      r.outcome,
      R"({"choices":[{"index":0,"message":{"role":"assistant","content":"Let me look.","tool_calls":[{"id":"call_9","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Oslo\"}"},"_korvel_stream_index":0}]},"finish_reason":"tool_calls"}],"usage":null,"_korvel_stream_order":["msg_j1","fc_j1_0"]})");
}

// Two orders live side by side: output indexes follow arrival, while the final tool_calls list
// follows the engine's index. Index 2 comes first and gets output index 0, index 0 gets output
// index 1, and the unused index 1 is no error.
TEST(StreamConversion, CallsAnnouncedInArrivalOrderListedByIndex) {
  const StreamRun r = run({
      call(R"("index":2,"id":"c2","function":{"name":"g","arguments":"2"})"),
      delta(
          R"("tool_calls":[{"index":0,"id":"c0","function":{"name":"f"}},{"index":2,"function":{"arguments":"2"}}])"),
      delta(R"("content":"Done")"),
      delta(R"("tool_calls":null)", R"(,"finish_reason":"stop")"),
  });
  // Call 2 gives an item and a delta, call 0 an item alone because it has no arguments, call 2
  // another delta, and the message its three events: 2 + 1 + 1 + 3 = 7.
  ASSERT_EQ(r.events.size(), 7u) << r.outcome;
  // The number in fc_j1_2 is the engine's tool call index, not the output index, so the two differ
  // here.
  EXPECT_NE(r.events[0].find(R"("output_index":0,"item":{"type":"function_call","id":"fc_j1_2")"),
            std::string::npos);
  EXPECT_NE(r.events[2].find(R"("id":"fc_j1_0")"), std::string::npos);
  EXPECT_NE(r.events[2].find(R"("output_index":1)"), std::string::npos);
  // The message comes third: output index 2.
  EXPECT_NE(r.events[4].find(R"("output_index":2,"item":{"type":"message")"), std::string::npos);
  // The arguments of call 2 are "2" + "2" = "22" although an entry for call 0 stood between the
  // pieces: pieces are matched by index, not by being neighbours. The null tool_calls in the last
  // chunk changes nothing.
  EXPECT_EQ(
      r.outcome,
      R"({"choices":[{"index":0,"message":{"role":"assistant","content":"Done","tool_calls":[{"id":"c0","type":"function","function":{"name":"f","arguments":""},"_korvel_stream_index":0},{"id":"c2","type":"function","function":{"name":"g","arguments":"22"},"_korvel_stream_index":2}]},"finish_reason":"stop"}],"usage":null,"_korvel_stream_order":["fc_j1_2","fc_j1_0","msg_j1"]})");
}

// A later usage object replaces the earlier one (total 1, then 2), but a null or absent usage does
// not erase it. Usage may come before the first choice, and chunks with empty choices are still
// accepted after the finish reason.
TEST(StreamConversion, UsageKeptAcrossLaterChunks) {
  const StreamRun r = run(
      {R"({"choices":[],"usage":{"total_tokens":1}})", delta(R"("content":"a")"),
       R"({"choices":[{"index":0,"delta":{},"finish_reason":"length"}],"usage":{"total_tokens":2}})",
       R"({"choices":[],"usage":null})", R"({"choices":[]})"});
  EXPECT_EQ(
      r.outcome,
      R"({"choices":[{"index":0,"message":{"role":"assistant","content":"a"},"finish_reason":"length"}],"usage":{"total_tokens":2},"_korvel_stream_order":["msg_j1"]})");
}

TEST(StreamConversion, RefusedChunks) {
  // A call whose id and name are both known counts as announced, so a different id or name in a
  // later chunk is refused. Before that point the same text would be a further piece to append.
  const std::string started = call(R"("index":0,"id":"a","function":{"name":"f"})");
  // The cases run from the chunk's outer shape inward to the call's members, then to rules that
  // span chunks, and last to faults found at the end. Two sit just past a length limit: an id
  // grown to 100 + 29 = 129 bytes is refused at the chunk that passes 128, and a name of 129 bytes
  // at once.
  const struct {
    // Shown when the expectation fails, since the outcome texts are nearly alike.
    std::string name;
    std::vector<std::string> chunks;
    // The position matters as much as the code: "at 1" proves that chunk 0 was accepted, and "at
    // end" that every chunk was.
    std::string outcome;
  } cases[] = {
      {"chunk not an object", {"[]"}, "INVALID_ENGINE_STREAM at 0 503"},
      {"error chunk", {R"({"error":{"message":"boom"}})"}, "INVALID_ENGINE_STREAM at 0 503"},
      {"no choices", {R"({"usage":{}})"}, "INVALID_ENGINE_STREAM at 0 503"},
      {"choices not a list", {R"({"choices":{}})"}, "INVALID_ENGINE_STREAM at 0 503"},
      {"two choices",
       {R"({"choices":[{"index":0,"delta":{}},{"index":1,"delta":{}}]})"},
       "INVALID_ENGINE_STREAM at 0 503"},
      {"choice not an object", {R"({"choices":[0]})"}, "INVALID_ENGINE_STREAM at 0 503"},
      {"choice index 1",
       {R"({"choices":[{"index":1,"delta":{}}]})"},
       "INVALID_ENGINE_STREAM at 0 503"},
      {"choice index 0.0",
       {R"({"choices":[{"index":0.0,"delta":{}}]})"},
       "INVALID_ENGINE_STREAM at 0 503"},
      {"choice without index", {R"({"choices":[{"delta":{}}]})"}, "INVALID_ENGINE_STREAM at 0 503"},
      {"no delta", {R"({"choices":[{"index":0}]})"}, "INVALID_ENGINE_STREAM at 0 503"},
      {"user role", {delta(R"("role":"user")")}, "INVALID_ENGINE_STREAM at 0 503"},
      {"null role", {delta(R"("role":null)")}, "INVALID_ENGINE_STREAM at 0 503"},
      {"reasoning member", {delta(R"("reasoning":"x")")}, "INVALID_ENGINE_STREAM at 0 503"},
      {"reasoning text not a text",
       {delta(R"("reasoning_content":1)")},
       "INVALID_ENGINE_STREAM at 0 503"},
      {"content not a text", {delta(R"("content":["x"])")}, "INVALID_ENGINE_STREAM at 0 503"},
      {"tool calls not a list", {delta(R"("tool_calls":{})")}, "INVALID_ENGINE_STREAM at 0 503"},
      {"tool call index 128", {call(R"("index":128,"id":"a")")}, "INVALID_ENGINE_STREAM at 0 503"},
      {"negative tool call index",
       {call(R"("index":-1,"id":"a")")},
       "INVALID_ENGINE_STREAM at 0 503"},
      {"tool call index 1.0", {call(R"("index":1.0,"id":"a")")}, "INVALID_ENGINE_STREAM at 0 503"},
      {"tool call without index", {call(R"("id":"a")")}, "INVALID_ENGINE_STREAM at 0 503"},
      {"tool call of another type",
       {call(R"("index":0,"type":"code")")},
       "INVALID_ENGINE_STREAM at 0 503"},
      {"tool call of null type",
       {call(R"("index":0,"type":null)")},
       "INVALID_ENGINE_STREAM at 0 503"},
      {"call id not a text", {call(R"("index":0,"id":7)")}, "INVALID_ENGINE_STREAM at 0 503"},
      {"name not a text",
       {call(R"("index":0,"function":{"name":7})")},
       "INVALID_ENGINE_STREAM at 0 503"},
      {"arguments not a text",
       {call(R"("index":0,"function":{"arguments":{}})")},
       "INVALID_ENGINE_STREAM at 0 503"},
      {"another id after the start",
       {started, call(R"("index":0,"id":"b")")},
       "INVALID_ENGINE_STREAM at 1 503"},
      {"another name after the start",
       {started, call(R"("index":0,"function":{"name":"g"})")},
       "INVALID_ENGINE_STREAM at 1 503"},
      {"id grown past 128 bytes",
       {call(R"("index":0,"id":")" + std::string(100, 'i') + "\""),
        call(R"("index":0,"id":")" + std::string(29, 'j') + "\"")},
       "INVALID_ENGINE_STREAM at 1 503"},
      {"name of 129 bytes",
       {call(R"("index":0,"function":{"name":")" + std::string(129, 'n') + "\"}")},
       "INVALID_ENGINE_STREAM at 0 503"},
      {"a choice after the finish reason",
       {finish(R"("stop")"), delta("")},
       "INVALID_ENGINE_STREAM at 1 503"},
      {"unknown finish reason", {finish(R"("end_turn")")}, "INVALID_ENGINE_STREAM at 0 503"},
      {"finish reason not a text", {finish("0")}, "INVALID_ENGINE_STREAM at 0 503"},
      {"cut before any finish reason",
       {delta(R"("content":"Hi")")},
       "ENGINE_STREAM_INTERRUPTED at end 503"},
      {"nothing at all", {}, "ENGINE_STREAM_INTERRUPTED at end 503"},
      {"tool calls finish without a call",
       {finish(R"("tool_calls")")},
       "INVALID_ENGINE_STREAM at end 503"},
      {"a call that never got its name",
       {call(R"("index":0,"id":"a")"), finish(R"("tool_calls")")},
       "INVALID_ENGINE_STREAM at end 503"},
  };
  // A non-fatal check, so that one wrong case does not hide the results of those after it.
  for (const auto& c : cases)
    EXPECT_EQ(run(c.chunks).outcome, c.outcome) << c.name;

  // Builds 129 entries that all name index 0. That index is in range, so what is tested is the
  // length of the list in a single chunk.
  std::string many = R"({"choices":[{"index":0,"delta":{"tool_calls":[)";
  for (int k = 0; k < 129; ++k)
    many += std::string(k == 0 ? "" : ",") + R"({"index":0})";
  EXPECT_EQ(run({many + "]}}]}"}).outcome, "INVALID_ENGINE_STREAM at 0 503");
  // The accepted side of both limits: 128 entries, all for index 127, the highest allowed. They
  // repeat one id and name, so they amount to one call and the tool_calls finish has its call.
  many = R"({"choices":[{"index":0,"delta":{"tool_calls":[)";
  for (int k = 0; k < 128; ++k)
    many += std::string(k == 0 ? "" : ",") + R"({"index":127,"id":"a","function":{"name":"f"}})";
  // The 11 characters compared are exactly the start of a reply object, enough to tell success
  // from an error code.
  EXPECT_EQ(run({many + R"(]},"finish_reason":"tool_calls"}]})"}).outcome.substr(0, 11),
            R"({"choices":)");
}

// Checks the bound on both sides and shows that it applies to the sum over the stream, not to
// single chunks.
TEST(StreamConversion, SizeBoundAtItsEdge) {
  // A usage-only chunk whose estimate is exactly `size`.
  const auto chunk_of = [](std::uint64_t size) {
    // Measures the chunk with an empty pad, then fills the pad with the difference. This relies on
    // each ASCII character adding one to the estimate, which the check below confirms. The
    // requested size must not be under the empty chunk's, or the unsigned subtraction would wrap.
    JsonValue chunk = parse(R"({"choices":[],"usage":{"pad":""}})");
    const std::uint64_t empty = jobs::value_size(chunk);
    chunk["usage"]["pad"] = std::string(size - empty, 'x');
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and the lambda
    // has to return a string.
    EXPECT_EQ(jobs::value_size(chunk), size);
    return compact(chunk);
  };
  // The first chunk uses up the whole allowance and is accepted; the small finish chunk then goes
  // over it and is refused as chunk 1.
  EXPECT_EQ(run({chunk_of(max_stream_received), finish(R"("stop")")}).outcome,
            "RESULT_TOO_LARGE at 1 503");
  // With 1000 left, the small second chunk fits. Both chunks are taken, and the run fails merely
  // because no finish reason came.
  EXPECT_EQ(run({chunk_of(max_stream_received - 1000), R"({"choices":[]})"}).outcome,
            "ENGINE_STREAM_INTERRUPTED at end 503");
  // Exactly the bound is still accepted, so the error is the missing finish reason; one more, in
  // the next check, is refused at chunk 0.
  EXPECT_EQ(run({chunk_of(max_stream_received)}).outcome, "ENGINE_STREAM_INTERRUPTED at end 503");
  EXPECT_EQ(run({chunk_of(max_stream_received + 1)}).outcome, "RESULT_TOO_LARGE at 0 503");
}

// The \r and \n stand in raw strings, so they are JSON escapes that become real line breaks when
// the chunk is parsed. Events must escape them again: in a server-sent event stream a raw break
// would end the data line, and the text after it could read as a new field or event.
TEST(StreamConversion, EngineLineBreaksStayInsideJsonText) {
  const StreamRun r =
      run({delta(R"("content":"a\r\n\r\nevent: x\ndata: y")"),
           call(R"("index":0,"id":"c\n1","function":{"name":"f\r","arguments":"\n\n"})"),
           finish(R"("tool_calls")")});
  // Three events for the message, two for the call. The broken-up id and name travel in the call's
  // item and the arguments in its delta, so the loop covers each of those places.
  ASSERT_EQ(r.events.size(), 5u) << r.outcome;
  for (const std::string& event : r.events)
    EXPECT_EQ(event.find_first_of("\r\n"), std::string::npos) << event;
}

// The whole road of a streamed answer: live events, final reply, Responses object, closing
// events.
class StreamedAnswer : public ::testing::Test {
 protected:
  // The live events and the closing events of `chunks`, as event types with their output
  // index and item id where they have them.
  std::vector<std::string> sequence(const std::vector<std::string>& chunks,
                                    std::string_view request = kRequest) {
    // Plays the server's part in one go: live events first, then the Responses object built from
    // the final reply, then the closing events for that object. The result is one list to compare,
    // with "--" between the two halves.
    const StreamRun r = run(chunks);
    EXPECT_TRUE(r.reply) << r.outcome;
    // The failure was already recorded above; returning here keeps the empty optional from being
    // read below.
    if (!r.reply) return {};
    std::vector<std::string> out;
    // Ids of the items a client has already seen begin. The closing step needs them to tell which
    // items only have to be completed and which must be opened first.
    std::set<std::string> announced;
    // Reduces an event to its type, output index and item id, for example
    // "response.output_text.delta 0 msg_j1". The id sits in the item for added and done events and
    // in item_id for the others.
    const auto describe = [&](const JsonValue& event) {
      std::string text = event["type"].get<std::string>();
      if (event.contains("output_index")) text += " " + compact(event["output_index"]);
      if (event.contains("item")) text += " " + event["item"]["id"].get<std::string>();
      if (event.contains("item_id")) text += " " + event["item_id"].get<std::string>();
      return text;
    };
    for (const std::string& line : r.events) {
      const JsonValue event = parse(line);
      if (event["type"] == "response.output_item.added")
        announced.insert(event["item"]["id"].get<std::string>());
      out.push_back(describe(event));
    }
    out.push_back("--");
    const JsonValue asked = parse(request);
    const targets::ResponsesFacts facts = testing::facts_of(asked);
    // The job id has to match the default of run: item ids are derived from it, and with another
    // one the closing events would name items that were not announced.
    const ReplyContext context{key_, facts, "j1", 1, true, 2};
    const auto response =
        build_response_object(context, testing::without_facts(asked), *r.reply);
    EXPECT_TRUE(response) << response.error().code;
    // On a failed build the list ends at the separator, so the comparison in the test fails as
    // well.
    if (!response) return out;
    // Kept so that a test can ask for the closing events again and look at their full content,
    // which describe leaves out.
    final_ = *response;
    for (const JsonValue& event : responses_stream_events(*response, announced))
      out.push_back(describe(event));
    return out;
  }

  // The smallest request these tests use. Its facts are taken out separately, and the object is
  // built from the request without them.
  static constexpr std::string_view kRequest =
      R"({"model":"m","facts":{"owner":"key:k1","verified_key":true,"fingerprint":"fp","prefix":"p","config":{}}})";
  // A new fixture object is made for each test, so the key differs between tests and encrypted
  // content cannot be compared with a fixed text.
  ReasoningKey key_ = new_reasoning_key();
  JsonValue final_;
};

// The reasoning arrives first but gives no live event, so it takes output index 2, behind the
// message and the call that were already announced. Those two get only done events in the closing
// half, whereas the reasoning item is both added and done there.
TEST_F(StreamedAnswer, TextCallAndReasoning) {
  const std::vector<std::string> expected = {
      "response.output_item.added 0 msg_j1",
      "response.content_part.added 0 msg_j1",
      "response.output_text.delta 0 msg_j1",
      "response.output_text.delta 0 msg_j1",
      "response.output_item.added 1 fc_j1_0",
      "response.function_call_arguments.delta 1 fc_j1_0",
      "--",
      "response.output_text.done 0 msg_j1",
      "response.content_part.done 0 msg_j1",
      "response.output_item.done 0 msg_j1",
      "response.function_call_arguments.done 1 fc_j1_0",
      "response.output_item.done 1 fc_j1_0",
      "response.output_item.added 2 rs_j1",
      "response.output_item.done 2 rs_j1",
      "response.completed",
  };
  EXPECT_EQ(sequence({delta(R"("role":"assistant","reasoning_content":"Hm")"),
                      delta(R"("content":"Check")"), delta(R"("content":"ing")"),
                      call(R"("index":0,"id":"a","function":{"name":"f","arguments":"{}"})"),
                      finish(R"("tool_calls")")}),
            expected);
  // The reasoning item is announced without its token and done with it.
  const std::vector<JsonValue> closing = responses_stream_events(final_, {"msg_j1", "fc_j1_0"});
  // Positions 0 to 2 close the message, 3 and 4 the call, 5 and 6 open and close the reasoning
  // item, and 7 is the terminal event.
  EXPECT_EQ(compact(closing[5]["item"]),
            R"({"type":"reasoning","id":"rs_j1","summary":[],"status":"in_progress"})");
  // Only the presence of the token is checked, as its value depends on the fixture's key.
  EXPECT_TRUE(closing[6]["item"].contains("encrypted_content"));
  EXPECT_EQ(
      compact(closing[0]),
      R"({"type":"response.output_text.done","item_id":"msg_j1","output_index":0,"content_index":0,"text":"Checking","logprobs":[]})");
  EXPECT_EQ(
      compact(closing[3]),
      R"({"type":"response.function_call_arguments.done","item_id":"fc_j1_0","output_index":1,"name":"f","arguments":"{}"})");
  // The terminal event carries the complete response object, the same one the closing events were
  // made from.
  EXPECT_EQ(compact(closing.back()["response"]), compact(final_));
}

// Two indexes sharing the id "a" pass the stream conversion, which keeps calls apart by index. The
// clash is refused when the Responses object is built, after the live events have been produced.
// The fixture's sequence is not used here because it treats a failed build as a test failure.
TEST_F(StreamedAnswer, DuplicateCallIdsFailTheAnswer) {
  const StreamRun r =
      run({call(R"("index":0,"id":"a","function":{"name":"f"})"),
           call(R"("index":1,"id":"a","function":{"name":"g"})"), finish(R"("tool_calls")")});
  ASSERT_TRUE(r.reply) << r.outcome;
  const JsonValue asked = parse(kRequest);
  const targets::ResponsesFacts facts = testing::facts_of(asked);
  const ReplyContext context{key_, facts, "j1", 1, true, 2};
  const auto response = build_response_object(context, testing::without_facts(asked), *r.reply);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), (base::Error{"INVALID_ENGINE_RESPONSE", 503}));
}

// With nothing announced, the closing step has to give the whole life of each item: opened empty
// and in progress, filled by one delta per text or arguments, then done with its real status.
// Content parts are finished one at a time, so part 0 is done before part 1 is added.
TEST(ClosingEvents, ItemsNotAnnouncedLive) {
  const JsonValue response = parse(
      R"({"status":"incomplete","output":[{"type":"message","id":"m","role":"assistant","status":"incomplete","content":[{"type":"output_text","text":"A","annotations":[],"logprobs":[]},{"type":"output_text","text":"","annotations":[],"logprobs":[]}]},{"type":"function_call","id":"f","call_id":"c","name":"n","arguments":"{}","status":"incomplete"},{"type":"other"}]})");
  std::vector<std::string> lines;
  // The empty set is what makes every item count as not yet announced.
  for (const JsonValue& event : responses_stream_events(response, {}))
    lines.push_back(compact(event));
  // The second part's empty text still gets a delta with "". An item of another type is just added
  // and done: "in_progress" is put on the added copy, while the done event shows the item as it
  // is, without a status. The status "incomplete" selects response.incomplete as the last event.
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          R"({"type":"response.output_item.added","output_index":0,"item":{"type":"message","id":"m","role":"assistant","status":"in_progress","content":[]}})",
          R"({"type":"response.content_part.added","item_id":"m","output_index":0,"content_index":0,"part":{"type":"output_text","text":"","annotations":[],"logprobs":[]}})",
          R"({"type":"response.output_text.delta","item_id":"m","output_index":0,"content_index":0,"delta":"A","logprobs":[]})",
          R"({"type":"response.output_text.done","item_id":"m","output_index":0,"content_index":0,"text":"A","logprobs":[]})",
          R"({"type":"response.content_part.done","item_id":"m","output_index":0,"content_index":0,"part":{"type":"output_text","text":"A","annotations":[],"logprobs":[]}})",
          R"({"type":"response.content_part.added","item_id":"m","output_index":0,"content_index":1,"part":{"type":"output_text","text":"","annotations":[],"logprobs":[]}})",
          R"({"type":"response.output_text.delta","item_id":"m","output_index":0,"content_index":1,"delta":"","logprobs":[]})",
          R"({"type":"response.output_text.done","item_id":"m","output_index":0,"content_index":1,"text":"","logprobs":[]})",
          R"({"type":"response.content_part.done","item_id":"m","output_index":0,"content_index":1,"part":{"type":"output_text","text":"","annotations":[],"logprobs":[]}})",
          R"({"type":"response.output_item.done","output_index":0,"item":{"type":"message","id":"m","role":"assistant","status":"incomplete","content":[{"type":"output_text","text":"A","annotations":[],"logprobs":[]},{"type":"output_text","text":"","annotations":[],"logprobs":[]}]}})",
          R"({"type":"response.output_item.added","output_index":1,"item":{"type":"function_call","id":"f","call_id":"c","name":"n","arguments":"","status":"in_progress"}})",
          R"({"type":"response.function_call_arguments.delta","item_id":"f","output_index":1,"delta":"{}"})",
          R"({"type":"response.function_call_arguments.done","item_id":"f","output_index":1,"name":"n","arguments":"{}"})",
          R"({"type":"response.output_item.done","output_index":1,"item":{"type":"function_call","id":"f","call_id":"c","name":"n","arguments":"{}","status":"incomplete"}})",
          R"({"type":"response.output_item.added","output_index":2,"item":{"type":"other","status":"in_progress"}})",
          R"({"type":"response.output_item.done","output_index":2,"item":{"type":"other"}})",
          R"({"type":"response.incomplete","response":)" + compact(response) + "}",
      }));
}

// The announced id "x" has no item in the output and is passed over: closing events are driven by
// the output list, not by the set.
TEST(ClosingEvents, EmptyOutputGivesOnlyTheTerminalEvent) {
  const JsonValue response = parse(R"({"status":"completed","output":[]})");
  const auto events = responses_stream_events(response, {"x"});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(compact(events[0]),
            R"({"type":"response.completed","response":{"status":"completed","output":[]}})");
}

}  // namespace
}  // namespace korvel::server::responses

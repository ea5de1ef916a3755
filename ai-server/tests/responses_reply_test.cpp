// The Responses object of an engine reply: status and items from the finish reason and the
// message, the ids made from the job id, the stream's order kept, reasoning sealed only when
// the model stopped to call tools, the request's parameters echoed with their defaults, and
// the usage.
#include "korvel/server/responses/reply_objects.hpp"

#include <gtest/gtest.h>

#include <string>

#include "responses_json.hpp"

namespace korvel::server::responses {
namespace {

using base::json::JsonValue;

// Becomes created_at of the response object. It differs from kNow so that a mix-up of the two
// times shows in the expected texts.
constexpr std::uint64_t kCreated = 1'700'000'000;
// The time of sealing, which the sealed record carries as its own created_at.
constexpr std::uint64_t kNow = 1'700'000'005;

using testing::compact;
using testing::parse;

// Its facts hold what sealing needs: a verified key, an owner, a fingerprint and a prefix. Cases
// that expect a refusal for the key replace this request.
const std::string kRequest =
    R"({"model":"m","facts":{"owner":"key:k1","verified_key":true,"fingerprint":"fp","prefix":"p","config":{}}})";

// A reply with one choice.
std::string reply(std::string_view finish, std::string_view message, std::string_view extra = "") {
  // All three arguments are raw JSON. A finish reason therefore brings its own quotes, which lets
  // a case pass 1 instead of a text, and `extra` starts with a comma because it adds members
  // beside "choices".
  return R"({"choices":[{"index":0,"finish_reason":)" + std::string(finish) + R"(,"message":)" +
         std::string(message) + "}]" + std::string(extra) + "}";
}

// Builds response objects from JSON texts for a fixed job id, "j1". Tests that look at items go
// through output(), which hides the changing tokens; those that need the whole object or a real
// token call build() directly.
class Reply : public ::testing::Test {
 protected:
  base::Result<JsonValue> build(std::string_view reply_text, std::string_view request = kRequest,
                                bool continuity = true) {
    // One text carries both the request and its facts. The facts are read out for the context and
    // then removed, so the builder receives the request without them.
    const JsonValue asked = parse(request);
    const targets::ResponsesFacts facts = testing::facts_of(asked);
    const ReplyContext context{key_, facts, "j1", kCreated, continuity, kNow};
    return build_response_object(context, testing::without_facts(asked), parse(reply_text));
  }
  // The output items (compact) with every sealed token replaced by "T", or the error.
  std::string output(std::string_view reply_text, std::string_view request = kRequest,
                     bool continuity = true) {
    auto built = build(reply_text, request, continuity);
    // Code and status are joined, as in "INVALID_ENGINE_RESPONSE 503", so a row checks both with
    // one comparison.
    if (!built) return built.error().code + " " + std::to_string(built.error().status);
    JsonValue items = (*built)["output"];
    for (JsonValue& item : items) {
      // Tokens differ on every run because key and nonce are new. Only an existing member is
      // replaced, so an item that should carry a token but does not still fails the comparison.
      if (item.contains("encrypted_content")) item["encrypted_content"] = "T";
    }
    return compact(items);
  }

  // GoogleTest creates the fixture anew for each test, so a key lasts for one test. Within it, the
  // same key seals in build() and opens the token afterwards.
  ReasoningKey key_ = new_reasoning_key();
};

// A tool call as the engine reports it. The items further down show the same call in its Responses
// form.
const std::string kCallA =
    R"({"id":"a","type":"function","function":{"name":"f","arguments":"{}"}})";
const std::string kCallB =
    R"({"id":"b","type":"function","function":{"name":"g","arguments":"1"}})";
// The item's id is built from the job id and the call's index, "fc_" + "j1" + "_0", while the
// engine's own id "a" is kept as call_id.
const std::string kItemA =
    R"({"type":"function_call","id":"fc_j1_0","call_id":"a","name":"f","arguments":"{}","status":"completed"})";
const std::string kItemB =
    R"({"type":"function_call","id":"fc_j1_1","call_id":"b","name":"g","arguments":"1","status":"completed"})";
const std::string kText =
    R"({"type":"message","id":"msg_j1","role":"assistant","status":"completed","content":[{"type":"output_text","text":"Hi","annotations":[],"logprobs":[]}]})";
// The token appears as "T", the mark that output() puts in its place.
const std::string kReasoning =
    R"({"type":"reasoning","id":"rs_j1","summary":[],"encrypted_content":"T","status":"completed"})";

TEST_F(Reply, ItemsAndRefusals) {
  // These calls carry no stream index, so their items are numbered by position: 0 for "a", 1 for
  // "b".
  const std::string calls = "[" + kCallA + "," + kCallB + "]";
  // The same two calls with the index a streamed reply adds. Once a stream order is present, each
  // call needs it, and the order must name every message and call item exactly once.
  const std::string streamed_calls =
      R"([{"id":"a","type":"function","function":{"name":"f","arguments":"{}"},"_korvel_stream_index":0},{"id":"b","type":"function","function":{"name":"g","arguments":"1"},"_korvel_stream_index":1}])";
  // Deliberately left open after "tool_calls": so that a case appends its list of calls and the
  // closing brace.
  const std::string reasoned =
      R"({"role":"assistant","content":"Hi","reasoning_content":"R","tool_calls":)";
  const struct {
    std::string name;
    std::string reply;
    std::string outcome;
    // Most rows leave out the last two members and get a request that may seal. The rows where
    // reasoning is dropped set this to false and give no verified key: an attempt to seal would
    // then surface as an error, so a plain list of items proves that none was made.
    bool continuity = true;
    std::string request = kRequest;
  } cases[] = {
      {"no choices", R"({"choices":[]})", "INVALID_ENGINE_RESPONSE 503"},
      {"choices missing", R"({})", "INVALID_ENGINE_RESPONSE 503"},
      {"finish reason missing", R"({"choices":[{"message":{}}]})", "INVALID_ENGINE_RESPONSE 503"},
      {"finish reason not a text", reply("1", "{}"), "INVALID_ENGINE_RESPONSE 503"},
      {"unknown finish reason", reply(R"("end")", "{}"), "INVALID_ENGINE_RESPONSE 503"},
      {"finish reason in capitals", reply(R"("STOP")", "{}"), "INVALID_ENGINE_RESPONSE 503"},
      {"stop without message", reply(R"("stop")", "null"), "INVALID_ENGINE_RESPONSE 503"},
      {"nothing said", reply(R"("stop")", R"({"content":""})"), "[]"},
      {"text", reply(R"("stop")", R"({"content":"Hi"})"), "[" + kText + "]"},
      {"two calls after the text",
       reply(R"("tool_calls")", R"({"content":"Hi","tool_calls":)" + calls + "}"),
       "[" + kText + "," + kItemA + "," + kItemB + "]"},
      {"stream order puts a call first",
       reply(R"("tool_calls")", R"({"content":"Hi","tool_calls":)" + streamed_calls + "}",
             R"(,"_korvel_stream_order":["fc_j1_0","msg_j1","fc_j1_1"])"),
       "[" + kItemA + "," + kText + "," + kItemB + "]"},
      {"stream index names the call",
       reply(
           R"("tool_calls")",
           R"({"content":"","tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":""},"_korvel_stream_index":5}]})",
           R"(,"_korvel_stream_order":["fc_j1_5"])"),
       R"([{"type":"function_call","id":"fc_j1_5","call_id":"a","name":"f","arguments":"","status":"completed"}])"},
      {"stream call without index",
       reply(R"("tool_calls")", R"({"tool_calls":)" + calls + "}",
             R"(,"_korvel_stream_order":["fc_j1_0","fc_j1_1"])"),
       "INVALID_ENGINE_RESPONSE 503"},
      {"stream order not a list",
       reply(R"("tool_calls")", R"({"tool_calls":)" + streamed_calls + "}",
             R"(,"_korvel_stream_order":null)"),
       "INVALID_ENGINE_RESPONSE 503"},
      {"stream order too short",
       reply(R"("tool_calls")", R"({"tool_calls":)" + streamed_calls + "}",
             R"(,"_korvel_stream_order":["fc_j1_0"])"),
       "INVALID_ENGINE_RESPONSE 503"},
      {"stream order names an item twice",
       reply(R"("tool_calls")", R"({"tool_calls":)" + streamed_calls + "}",
             R"(,"_korvel_stream_order":["fc_j1_0","fc_j1_0"])"),
       "INVALID_ENGINE_RESPONSE 503"},
      {"two calls with one id",
       reply(R"("tool_calls")", R"({"tool_calls":[)" + kCallA + "," + kCallA + "]}"),
       "INVALID_ENGINE_RESPONSE 503"},
      {"call id not a text",
       reply(R"("tool_calls")",
             R"({"tool_calls":[{"id":1,"function":{"name":"f","arguments":""}}]})"),
       "INVALID_ENGINE_RESPONSE 503"},
      {"call without name",
       reply(R"("tool_calls")", R"({"tool_calls":[{"id":"a","function":{"arguments":""}}]})"),
       "INVALID_ENGINE_RESPONSE 503"},
      {"call arguments not a text",
       reply(R"("tool_calls")",
             R"({"tool_calls":[{"id":"a","function":{"name":"f","arguments":{}}}]})"),
       "INVALID_ENGINE_RESPONSE 503"},
      {"cut by the length limit", reply(R"("length")", R"({"content":"Hi"})"),
       R"([{"type":"message","id":"msg_j1","role":"assistant","status":"incomplete","content":[{"type":"output_text","text":"Hi","annotations":[],"logprobs":[]}]}])"},
      {"reasoning before calls goes first", reply(R"("tool_calls")", reasoned + calls + "}"),
       "[" + kReasoning + "," + kText + "," + kItemA + "," + kItemB + "]"},
      {"reasoning of a stream goes last",
       reply(R"("tool_calls")", reasoned + streamed_calls + "}",
             R"(,"_korvel_stream_order":["msg_j1","fc_j1_0","fc_j1_1"])"),
       "[" + kText + "," + kItemA + "," + kItemB + "," + kReasoning + "]"},
      {"reasoning without calls is dropped",
       reply(R"("stop")", R"({"content":"Hi","reasoning_content":"R"})"), "[" + kText + "]", false,
       R"({"facts":{"verified_key":false}})"},
      {"reasoning of an incomplete answer is dropped",
       reply(R"("length")",
             R"({"content":"","reasoning_content":"R","tool_calls":[)" + kCallA + "]}"),
       R"([{"type":"function_call","id":"fc_j1_0","call_id":"a","name":"f","arguments":"{}","status":"incomplete"}])",
       false, R"({"facts":{"verified_key":false}})"},
      {"reasoning for a caller without client key",
       reply(R"("tool_calls")", reasoned + calls + "}"), "REASONING_CLIENT_KEY_REQUIRED 400", true,
       R"({"facts":{"owner":"administrator","verified_key":false}})"},
      {"reasoning for a request without translation",
       reply(R"("tool_calls")", reasoned + calls + "}"), "REASONING_CLIENT_KEY_REQUIRED 400", true,
       R"({"model":"m"})"},
      {"reasoning of a model without continuity", reply(R"("tool_calls")", reasoned + calls + "}"),
       "REASONING_CONTINUITY_UNAVAILABLE 400", false},
  };
  // Expectations do not stop the loop, so one run reports every failing row by name.
  for (const auto& c : cases)
    EXPECT_EQ(output(c.reply, c.request, c.continuity), c.outcome) << c.name;
}

TEST_F(Reply, SealedTurnHoldsTheModelsOwnTurn) {
  // The only call has stream index 1, not 0, so the id "fc_j1_1" can come only from the index and
  // not from the position.
  const auto built = build(reply(
      R"("tool_calls")",
      R"({"role":"assistant","content":"Hi","reasoning_content":"R","tool_calls":[{"id":"b","type":"function","function":{"name":"g","arguments":"1"},"_korvel_stream_index":1}]})",
      R"(,"_korvel_stream_order":["msg_j1","fc_j1_1"])"));
  ASSERT_TRUE(built) << built.error().code;
  // The stream order fills places 0 and 1 with the message and the call; the reasoning item is
  // added behind them at 2.
  const JsonValue& item = (*built)["output"][2];
  // Owner and fingerprint are those of kRequest, and opening at kNow makes the record's age zero.
  const auto record = open_reasoning_state(key_, item["encrypted_content"].get<std::string>(),
                                           "key:k1", "fp", kNow);
  ASSERT_TRUE(record) << record.error().code;
  // The turn keeps the engine's call form but loses "_korvel_stream_index", and the reasoning
  // follows the calls. "items" lists the message and the call in output order, without the
  // reasoning item that carries this very record.
  EXPECT_EQ(
      compact(*record),
      R"({"id":"rs_j1","created_at":1700000005,"owner":"key:k1","fingerprint":"fp","prefix":"p","assistant":{"role":"assistant","content":"Hi","tool_calls":[{"id":"b","type":"function","function":{"name":"g","arguments":"1"}}],"reasoning_content":"R"},"items":[)" +
          kText +
          R"(,{"type":"function_call","id":"fc_j1_1","call_id":"b","name":"g","arguments":"1","status":"completed"}]})");
}

TEST_F(Reply, ObjectWithDefaultsAndUsage) {
  // Neither a config nor max_completion_tokens is given, so the parameters in the object, apart
  // from the model, have to come from defaults.
  const auto built = build(
      reply(
          R"("stop")", R"({"content":""})",
          R"(,"usage":{"prompt_tokens":5,"completion_tokens":2,"total_tokens":9,"prompt_tokens_details":{"cached_tokens":1,"cache_write_tokens":0},"completion_tokens_details":{"reasoning_tokens":0}})"),
      R"({"model":"m","facts":{}})");
  ASSERT_TRUE(built);
  // Comparing the whole compact text pins the order of the members too. The total of 9 is
  // deliberately not 5 + 2: it shows that the engine's total is passed on and not computed. Counts
  // of zero are kept.
  EXPECT_EQ(
      compact(*built),
      R"({"id":"resp_j1","object":"response","created_at":1700000000,"status":"completed","error":null,"incomplete_details":null,"instructions":null,"model":"m","output":[],"parallel_tool_calls":true,"store":false,"previous_response_id":null,"reasoning":{"effort":null,"summary":null},"text":{"format":{"type":"text"}},"tools":[],"tool_choice":"auto","temperature":null,"top_p":null,"max_output_tokens":1024,"metadata":{},"usage":{"input_tokens":5,"output_tokens":2,"total_tokens":9,"input_tokens_details":{"cached_tokens":1,"cache_write_tokens":0},"output_tokens_details":{"reasoning_tokens":0}}})");
}

TEST_F(Reply, EchoedParametersAndPartialUsage) {
  // Nearly every member differs from its default, so a default left in place would show up below.
  const std::string config =
      R"({"model":"m","store":false,"instructions":"Be brief","parallel_tool_calls":false,"reasoning":{"effort":"low"},"text":{"format":{"type":"json_object"}},"tools":[{"type":"function","name":"f","strict":true}],"tool_choice":"required","temperature":0.5,"top_p":1})";
  const auto built = build(
      reply(
          R"("length")", R"({"content":"Hi"})",
          R"(,"usage":{"prompt_tokens":5,"completion_tokens":2,"total_tokens":7,"prompt_tokens_details":{"cached_tokens":0,"cache_write_tokens":0}})"),
      R"({"model":"m","max_completion_tokens":300,"facts":{"config":)" + config + "}}");
  ASSERT_TRUE(built);
  const JsonValue& r = *built;
  EXPECT_EQ(r["status"], "incomplete");
  // Finish reason "length" sets both the status and this reason; with "stop" the member is null.
  EXPECT_EQ(compact(r["incomplete_details"]), R"({"reason":"max_output_tokens"})");
  EXPECT_EQ(r["instructions"], "Be brief");
  EXPECT_EQ(r["parallel_tool_calls"], false);
  // A given object is echoed as it stands. The "summary":null of the default is not merged into
  // it.
  EXPECT_EQ(compact(r["reasoning"]), R"({"effort":"low"})");
  EXPECT_EQ(compact(r["text"]), R"({"format":{"type":"json_object"}})");
  EXPECT_EQ(compact(r["tools"]), R"([{"type":"function","name":"f","strict":true}])");
  EXPECT_EQ(r["tool_choice"], "required");
  EXPECT_EQ(compact(r["temperature"]), "0.5");
  // Comparing the written text, not the number, shows that 1 stays an integer and does not turn
  // into 1.0.
  EXPECT_EQ(compact(r["top_p"]), "1");
  // Taken from the request's max_completion_tokens, as the config holds no limit. Without it the
  // default is 1024.
  EXPECT_EQ(r["max_output_tokens"], 300);
  // Without the reasoning count, no usage at all.
  EXPECT_TRUE(r["usage"].is_null());
  EXPECT_EQ(compact(r["metadata"]), "{}");
}

}  // namespace
}  // namespace korvel::server::responses

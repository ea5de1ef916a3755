// The conversation of a Responses request as chat messages: items, parts and their refusals,
// function calls grouped into turns, the tool sequence, and sealed reasoning replayed before
// or after the items it stood for, bound to its caller, model, history and 30 minutes.
#include "korvel/server/responses/input_conversation.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "korvel/base/crypto/digest.hpp"
#include "korvel/server/responses/reply_objects.hpp"

#include "responses_json.hpp"

namespace korvel::server::responses {
namespace {

using base::json::JsonValue;

// The clock starts at this second and issue() passes the same value into the reply context, so a
// turn sealed in SetUp has age zero until a test advances the clock.
constexpr std::uint64_t kStart = 1'800'000'000;

using testing::compact;
using testing::parse;

// The id gets the prefix "key:", so the default caller is "key:k1", the same owner that issue()
// writes into the facts. A replay by the default caller therefore matches its seal, while
// key_caller("k2") does not.
http::Auth key_caller(std::string id = "k1") {
  return http::Auth{"key:" + id, {"inference"}, false, true};
}

// Runs requests through convert_conversation and returns one string for either result, so tables
// of requests can be checked by plain text comparison. GoogleTest builds a new fixture for each
// test, so the key, the clock position and the recorded file parts do not carry over from one test
// to the next.
class Conversation : public ::testing::Test {
 protected:
  // The messages of `request` (compact), or the refusal's code.
  std::string convert(const JsonValue& request, const http::Auth& caller,
                      std::string_view fp = "fp") {
    // The callback takes the place of real file handling: whatever file part reaches it is
    // recorded and answered with the fixed text part "[file]", which is what the expected messages
    // contain.
    const ConversationContext context{
        key_, caller, fp, clock_, [this](const JsonValue& part) {
          files_seen_.push_back(part);
          return base::Result<JsonValue>(parse(R"({"type":"text","text":"[file]"})"));
        }};
    // A successful result is a JSON array and starts with '[', while the error codes are bare
    // words. The tests with long inputs rely on this and look only at the first character.
    const auto messages = convert_conversation(context, request);
    return messages ? compact(*messages) : messages.error().code;
  }
  // Shorthand for tests where the caller does not matter: it converts as "key:k1" with the
  // fingerprint "fp", the pair that issue() seals for.
  std::string convert(std::string_view request) { return convert(parse(request), key_caller()); }

  // Replay seals with this key in issue() and opens with it in convert(). Both have to use this
  // one member, or no sealed turn could be restored.
  ReasoningKey key_ = new_reasoning_key();
  // Moves only when a test advances it, so the 30-minute limit is checked to the second without
  // waiting.
  base::ManualClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(kStart))};
  // Grows over all convert() calls of a test and is not cleared in between, so a count taken after
  // a table covers the whole table.
  std::vector<JsonValue> files_seen_;
};

// Each row is one request with either the exact compact messages or the refusal's code. The
// comparison is on text, so the order of keys in the expected messages matters as well as their
// values.
TEST_F(Conversation, ItemsAndParts) {
  const struct {
    std::string name;
    std::string request;
    std::string outcome;
  } cases[] = {
      {"text input after instructions", R"({"instructions":"Be brief","input":"Hi"})",
       R"([{"role":"system","content":"Be brief"},{"role":"user","content":"Hi"}])"},
      {"null instructions", R"({"instructions":null,"input":"Hi"})",
       R"([{"role":"user","content":"Hi"}])"},
      {"instructions not a text", R"({"instructions":["x"],"input":"Hi"})", "INVALID_INPUT"},
      {"no input", R"({})", "INVALID_INPUT"},
      {"null input", R"({"input":null})", "INVALID_INPUT"},
      {"empty input", R"({"input":[]})", "INVALID_INPUT"},
      {"input an object", R"({"input":{"role":"user","content":"Hi"}})", "INVALID_INPUT"},
      {"developer without type",
       R"({"input":[{"role":"developer","content":"Rules"},{"role":"user","content":""}]})",
       R"([{"role":"system","content":"Rules"},{"role":"user","content":""}])"},
      {"type not a text means message", R"({"input":[{"type":7,"role":"user","content":"Hi"}]})",
       R"([{"role":"user","content":"Hi"}])"},
      {"item not an object", R"({"input":["Hi"]})", "INVALID_REQUEST"},
      {"unknown item type", R"({"input":[{"type":"web_search_call"}]})", "UNSUPPORTED_INPUT_ITEM"},
      {"unknown message key", R"({"input":[{"role":"user","content":"Hi","name":"x"}]})",
       "UNSUPPORTED_PARAMETER"},
      {"id and status ignored",
       R"({"input":[{"type":"message","id":"m1","status":"completed","role":"user","content":"Hi"}]})",
       R"([{"role":"user","content":"Hi"}])"},
      {"no role", R"({"input":[{"content":"Hi"}]})", "INVALID_INPUT"},
      {"unknown role", R"({"input":[{"role":"tool","content":"Hi"}]})", "INVALID_INPUT"},
      {"content null", R"({"input":[{"role":"user","content":null}]})", "INVALID_INPUT"},
      {"content empty list", R"({"input":[{"role":"user","content":[]}]})", "INVALID_INPUT"},
      {"content a number", R"({"input":[{"role":"user","content":1}]})", "INVALID_INPUT"},
      {"input text part",
       R"({"input":[{"role":"system","content":[{"type":"input_text","text":"A"}]},{"role":"user","content":[{"type":"input_text","text":"B"}]}]})",
       R"([{"role":"system","content":[{"type":"text","text":"A"}]},{"role":"user","content":[{"type":"text","text":"B"}]}])"},
      {"input text for the assistant",
       R"({"input":[{"role":"assistant","content":[{"type":"input_text","text":"A"}]}]})",
       "UNSUPPORTED_INPUT_CONTENT"},
      {"input text with another key",
       R"({"input":[{"role":"user","content":[{"type":"input_text","text":"A","x":1}]}]})",
       "UNSUPPORTED_PARAMETER"},
      {"input text not a text",
       R"({"input":[{"role":"user","content":[{"type":"input_text","text":null}]}]})",
       "INVALID_INPUT"},
      {"output text of the assistant",
       R"({"input":[{"role":"user","content":"Q"},{"role":"assistant","content":[{"type":"output_text","text":"A","annotations":[],"logprobs":[]}]}]})",
       R"([{"role":"user","content":"Q"},{"role":"assistant","content":[{"type":"text","text":"A"}]}])"},
      {"output text of the user",
       R"({"input":[{"role":"user","content":[{"type":"output_text","text":"A"}]}]})",
       "UNSUPPORTED_INPUT_CONTENT"},
      {"output text with log probabilities",
       R"({"input":[{"role":"assistant","content":[{"type":"output_text","text":"A","logprobs":[{}]}]}]})",
       "UNSUPPORTED_LOGPROBS"},
      {"output text with annotations",
       R"({"input":[{"role":"assistant","content":[{"type":"output_text","text":"A","annotations":null}]}]})",
       "UNSUPPORTED_ANNOTATIONS"},
      {"image of the user",
       R"({"input":[{"role":"user","content":[{"type":"input_image","image_url":"data:image/png;base64,AAAA","detail":"auto"}]}]})",
       R"([{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}}]}])"},
      {"image of the system",
       R"({"input":[{"role":"system","content":[{"type":"input_image","image_url":"x"}]}]})",
       "UNSUPPORTED_INPUT_CONTENT"},
      {"image in high detail",
       R"({"input":[{"role":"user","content":[{"type":"input_image","image_url":"x","detail":"high"}]}]})",
       "UNSUPPORTED_IMAGE_DETAIL"},
      {"image with null detail",
       R"({"input":[{"role":"user","content":[{"type":"input_image","image_url":"x","detail":null}]}]})",
       "UNSUPPORTED_IMAGE_DETAIL"},
      {"image address not a text",
       R"({"input":[{"role":"user","content":[{"type":"input_image","image_url":{"url":"x"}}]}]})",
       "INVALID_INPUT"},
      {"file of the user",
       R"({"input":[{"role":"user","content":[{"type":"input_file","file_id":"f"},{"type":"input_text","text":"Sum up"}]}]})",
       R"([{"role":"user","content":[{"type":"text","text":"[file]"},{"type":"text","text":"Sum up"}]}])"},
      {"file of the assistant",
       R"({"input":[{"role":"assistant","content":[{"type":"input_file","file_id":"f"}]}]})",
       "UNSUPPORTED_INPUT_CONTENT"},
      {"part without type", R"({"input":[{"role":"user","content":[{"text":"A"}]}]})",
       "UNSUPPORTED_INPUT_CONTENT"},
      {"part not an object", R"({"input":[{"role":"user","content":["A"]}]})",
       "UNSUPPORTED_INPUT_CONTENT"},
      {"unknown part", R"({"input":[{"role":"user","content":[{"type":"input_audio"}]}]})",
       "UNSUPPORTED_INPUT_CONTENT"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the row's name
  // tells which one failed.
  for (const auto& c : cases)
    EXPECT_EQ(convert(c.request), c.outcome) << c.name;
  // Two rows carry an input_file part, one from the user and one from the assistant. Only the
  // user's may reach the callback: the assistant's has to be refused before any file is handled,
  // so the count over the whole table is 1 and not 2.
  EXPECT_EQ(files_seen_.size(), 1u);
}

// The limit is inclusive: exactly max_input_items items convert, and one more is refused with the
// same code as an empty or missing input.
TEST_F(Conversation, InputLengthLimit) {
  // Builds a request of `count` equal user messages, each valid by itself, so that the number of
  // items is the only possible reason for a refusal.
  const auto items = [](std::size_t count) {
    JsonValue input = JsonValue::array();
    for (std::size_t k = 0; k < count; ++k)
      input.push_back(base::json::object_from_entries({{"role", "user"}, {"content", "x"}}));
    return base::json::object_from_entries({{"input", std::move(input)}});
  };
  // The first character is enough to tell the message array from an error code, and a failure does
  // not print thousands of characters of expected text.
  EXPECT_EQ(convert(items(max_input_items), key_caller()).front(), '[');
  EXPECT_EQ(convert(items(max_input_items + 1), key_caller()), "INVALID_INPUT");
}

// Covers how neighbouring calls are gathered into one assistant turn and which orders of calls and
// answers are accepted. A call has to be answered before the next message, an answer needs an open
// call, and a call id may be used once in a conversation.
TEST_F(Conversation, FunctionCallsAndToolSequence) {
  const std::string call_a =
      R"({"type":"function_call","call_id":"a","name":"f","arguments":"{}"})";
  // Name and arguments differ from those of call_a, so calls that are swapped or merged wrongly
  // show up in the expected text.
  const std::string call_b = R"({"type":"function_call","call_id":"b","name":"g","arguments":"1"})";
  const std::string out_a = R"({"type":"function_call_output","call_id":"a","output":"A"})";
  const std::string out_b = R"({"type":"function_call_output","call_id":"b","output":"B"})";
  const std::string user = R"({"role":"user","content":"Q"})";
  // Joins the items into a request. Only before the first item does the text end in '[', so only
  // that one goes without a comma: input({user, call_a}) gives {"input":[user,call_a]}. The items
  // are pasted in as they are and must be valid JSON themselves.
  const auto input = [](std::initializer_list<std::string> items) {
    std::string text = R"({"input":[)";
    for (const std::string& item : items)
      text += (text.back() == '[' ? "" : ",") + item;
    return text + "]}";
  };
  const struct {
    std::string name;
    std::string request;
    std::string outcome;
  } cases[] = {
      {"two calls make one turn", input({user, call_a, call_b, out_a, out_b}),
       R"([{"role":"user","content":"Q"},{"role":"assistant","content":null,"tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":"{}"}},{"id":"b","type":"function","function":{"name":"g","arguments":"1"}}]},{"role":"tool","tool_call_id":"a","content":"A"},{"role":"tool","tool_call_id":"b","content":"B"}])"},
      {"a call after assistant text starts a turn",
       input({user, R"({"role":"assistant","content":"Let me look."})", call_a, out_a}),
       R"([{"role":"user","content":"Q"},{"role":"assistant","content":"Let me look."},{"role":"assistant","content":null,"tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":"{}"}}]},{"role":"tool","tool_call_id":"a","content":"A"}])"},
      {"answers in another order", input({user, call_a, call_b, out_b, out_a}),
       R"([{"role":"user","content":"Q"},{"role":"assistant","content":null,"tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":"{}"}},{"id":"b","type":"function","function":{"name":"g","arguments":"1"}}]},{"role":"tool","tool_call_id":"b","content":"B"},{"role":"tool","tool_call_id":"a","content":"A"}])"},
      {"call answered by a user message", input({user, call_a, user}), "MISSING_TOOL_OUTPUT"},
      {"call never answered", input({user, call_a, call_b, out_a}), "MISSING_TOOL_OUTPUT"},
      {"answer without a call", input({user, out_a}), "INVALID_TOOL_SEQUENCE"},
      {"answer given twice", input({user, call_a, out_a, out_a}), "INVALID_TOOL_SEQUENCE"},
      {"one call id used twice", input({user, call_a, out_a, call_a, out_a}),
       "INVALID_TOOL_SEQUENCE"},
      {"empty call id",
       input({user, R"({"type":"function_call","call_id":"","name":"f","arguments":""})"}),
       "INVALID_TOOL_SEQUENCE"},
      {"call id of 129 bytes",
       input({user, R"({"type":"function_call","call_id":")" + std::string(129, 'c') +
                        R"(","name":"f","arguments":""})"}),
       "INVALID_TOOL_SEQUENCE"},
      {"call without name",
       input({user, R"({"type":"function_call","call_id":"a","arguments":""})"}), "INVALID_INPUT"},
      {"call with arguments not a text",
       input({user, R"({"type":"function_call","call_id":"a","name":"f","arguments":{}})"}),
       "INVALID_INPUT"},
      {"call with another key",
       input({user, R"({"type":"function_call","call_id":"a","name":"f","arguments":"","x":1})"}),
       "UNSUPPORTED_PARAMETER"},
      {"output not a text",
       input({user, call_a, R"({"type":"function_call_output","call_id":"a","output":{}})"}),
       "INVALID_INPUT"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(convert(c.request), c.outcome) << c.name;

  // The accepted side of the length limit: 128 bytes pass here, 129 are refused in the table
  // above. The call needs its answer with the same id, since otherwise the request would fail with
  // MISSING_TOOL_OUTPUT and say nothing about the length.
  std::string longest = input({user,
                               R"({"type":"function_call","call_id":")" + std::string(128, 'c') +
                                   R"(","name":"f","arguments":""})",
                               R"({"type":"function_call_output","call_id":")" +
                                   std::string(128, 'c') + R"(","output":""})"});
  EXPECT_EQ(convert(longest).front(), '[');
}

// A turn that ended in two tool calls after reasoning, as the reply side hands it out, and the
// next turn that replays it.
class Replay : public Conversation {
 protected:
  // Runs after the members are built, so the key and the clock that issue() needs are ready. The
  // instructions and the question are the ones next_turn() repeats by default; if either text
  // changed in one place only, the history digest would no longer match.
  void SetUp() override {
    first_turn_ = issue(R"({"instructions":"Be brief","input":"Weather?"})");
  }

  // The output items of the reply to `request`, sealed for "key:k1" and "fp"; `streamed`
  // puts the reasoning item after the calls, as a stream does.
  JsonValue issue(std::string_view request_text, bool streamed = false) {
    const JsonValue request = parse(request_text);
    // The messages come from the same conversion that a replay goes through, here one system and
    // one user message, so the digest sealed below can be found again later. The request has to be
    // one that convert() accepts, because its result is parsed as JSON.
    const JsonValue messages = parse(convert(request, key_caller()));
    // The facts the turn is bound to. Owner and fingerprint equal the defaults of convert(), and
    // the prefix is the digest of all messages before the reply. RefusedReplays changes these one
    // at a time: another key, another fingerprint, other instructions.
    JsonValue chat = base::json::object_from_entries(
        {{"model", "m"},
         {"facts", base::json::object_from_entries(
                                   {{"owner", "key:k1"},
                                    {"verified_key", true},
                                    {"fingerprint", "fp"},
                                    {"prefix", history_digest(messages, messages.size())}})}});
    // The content is empty, so the reply yields three output items and no message item: the
    // reasoning and the two calls. Call ids, names and arguments are those of call_a and call_b in
    // the test above.
    JsonValue reply = parse(
        R"({"choices":[{"index":0,"finish_reason":"tool_calls","message":{"role":"assistant","content":"","reasoning_content":"Need both.","tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":"{}"}},{"id":"b","type":"function","function":{"name":"g","arguments":"1"}}]}}]})");
    // The order names only the two calls, by the reply's id "j1" and their index. The reasoning
    // item is not listed and comes out after them, at index 2 instead of 0.
    if (streamed) {
      reply["choices"][0]["message"]["tool_calls"][0]["_korvel_stream_index"] = 0u;
      reply["choices"][0]["message"]["tool_calls"][1]["_korvel_stream_index"] = 1u;
      reply["_korvel_stream_order"] = parse(R"(["fc_j1_0","fc_j1_1"])");
    }
    const targets::ResponsesFacts facts = testing::facts_of(chat);
    // The start time is fixed at kStart while the last argument follows the clock. In SetUp the
    // two are the same second.
    const ReplyContext context{key_, facts, "j1", kStart, true, base::unix_now(clock_)};
    return build_response_object(context, testing::without_facts(chat), reply).value()["output"];
  }

  // The next turn: the user message, `replayed` items, then both answers.
  JsonValue next_turn(const JsonValue& replayed, std::string_view instructions = "Be brief") {
    // With the three items of first_turn_ the input is: 0 the question, 1 the reasoning, 2 and 3
    // the calls, 4 and 5 the answers. RestoredTurnIsNeverExtended counts on these positions.
    JsonValue input = JsonValue::array();
    // The first request gave its input as plain text, this one gives a message item. Both convert
    // to the same user message, so the digest of the history stays the same.
    input.push_back(parse(R"({"role":"user","content":"Weather?"})"));
    for (const JsonValue& item : replayed)
      input.push_back(item);
    // Both answers are added whatever was replayed. When an edited turn lacks a call, its answer
    // is still there, and the row expects the history mismatch rather than a tool sequence error.
    input.push_back(parse(R"({"type":"function_call_output","call_id":"a","output":"sun"})"));
    input.push_back(parse(R"({"type":"function_call_output","call_id":"b","output":"20"})"));
    return base::json::object_from_entries(
        {{"instructions", instructions}, {"input", std::move(input)}});
  }

  // The untouched items of the first reply. Tests that edit a turn work on a copy, so each row
  // starts from the same sealed state.
  JsonValue first_turn_;
};

// The assistant message is the sealed one, not one rebuilt from the call items: its content is ""
// and it has reasoning_content, whereas plain function calls give a null content and no reasoning.
constexpr std::string_view kRestored =
    R"([{"role":"system","content":"Be brief"},{"role":"user","content":"Weather?"},{"role":"assistant","content":"","tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":"{}"}},{"id":"b","type":"function","function":{"name":"g","arguments":"1"}}],"reasoning_content":"Need both."},{"role":"tool","tool_call_id":"a","content":"sun"},{"role":"tool","tool_call_id":"b","content":"20"}])";

TEST_F(Replay, SealedTurnTakesThePlaceOfItsItems) {
  // The checks and edits in these tests address the items by index, so a different number of items
  // has to stop the test here.
  ASSERT_EQ(first_turn_.size(), 3u);
  ASSERT_EQ(first_turn_[0]["type"], "reasoning");
  // Reasoning item first, its calls after it.
  EXPECT_EQ(convert(next_turn(first_turn_), key_caller()), kRestored);
  // The calls first, the reasoning item after them, as a stream orders them.
  const JsonValue streamed = issue(R"({"instructions":"Be brief","input":"Weather?"})", true);
  // Makes sure the streamed order really differs; with the reasoning first, the check below would
  // only repeat the one above.
  ASSERT_EQ(streamed[2]["type"], "reasoning");
  EXPECT_EQ(convert(next_turn(streamed), key_caller()), kRestored);
}

TEST_F(Replay, RefusedReplays) {
  // Copies the first turn, lets `change` edit the copy and wraps it into the next request. In the
  // rows below, i[0] is the reasoning item, i[1] the call "a" and i[2] the call "b".
  const auto edited = [&](auto change) {
    JsonValue items = first_turn_;
    change(items);
    return next_turn(items);
  };
  // Each row departs from the accepted replay in one point, so its code names that point. The key
  // without inference, for example, is still "key:k1", the right owner, and fails for its missing
  // permission alone.
  const struct {
    std::string name;
    JsonValue request;
    http::Auth caller;
    std::string outcome;
  } cases[] = {
      {"administrator session", next_turn(first_turn_), http::Auth{"administrator", {}, true, true},
       "REASONING_CLIENT_KEY_REQUIRED"},
      {"anonymous caller", next_turn(first_turn_), http::Auth{"ip:127.0.0.1", {}, false, false},
       "REASONING_CLIENT_KEY_REQUIRED"},
      {"key without inference", next_turn(first_turn_),
       http::Auth{"key:k1", {"configure"}, false, true}, "REASONING_CLIENT_KEY_REQUIRED"},
      {"another client key", next_turn(first_turn_), key_caller("k2"), "INVALID_REASONING_STATE"},
      {"changed instructions", next_turn(first_turn_, "Be long"), key_caller(),
       "REASONING_HISTORY_MISMATCH"},
      {"edited item id", edited([](JsonValue& i) { i[0]["id"] = "rs_j2"; }), key_caller(),
       "REASONING_HISTORY_MISMATCH"},
      {"item id removed", edited([](JsonValue& i) { i[0].erase("id"); }), key_caller(),
       "REASONING_HISTORY_MISMATCH"},
      {"edited call", edited([](JsonValue& i) { i[2]["arguments"] = "2"; }), key_caller(),
       "REASONING_HISTORY_MISMATCH"},
      {"a call left out", edited([](JsonValue& i) { i.erase(2); }), key_caller(),
       "REASONING_HISTORY_MISMATCH"},
      {"summary given", edited([](JsonValue& i) { i[0]["summary"] = parse(R"(["x"])"); }),
       key_caller(), "UNSUPPORTED_REASONING_SUMMARY"},
      {"summary missing", edited([](JsonValue& i) { i[0].erase("summary"); }), key_caller(),
       "UNSUPPORTED_REASONING_SUMMARY"},
      {"token missing", edited([](JsonValue& i) { i[0].erase("encrypted_content"); }), key_caller(),
       "INVALID_INPUT"},
      {"token changed", edited([](JsonValue& i) { i[0]["encrypted_content"] = "korvel-rs1.AAAA"; }),
       key_caller(), "INVALID_REASONING_STATE"},
      {"another key in the item", edited([](JsonValue& i) { i[0]["content"] = "x"; }), key_caller(),
       "UNSUPPORTED_PARAMETER"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(convert(c.request, c.caller), c.outcome) << c.name;

  // Followed by a user message: the reasoning belongs to an earlier turn.
  JsonValue later = next_turn(first_turn_);
  // The message goes in after both answers, so the tool sequence is complete and the history
  // unchanged. Only the later user message can cause the refusal.
  later["input"].push_back(parse(R"({"role":"user","content":"And tomorrow?"})"));
  EXPECT_EQ(convert(later, key_caller()), "REASONING_CURRENT_TURN_ONLY");
  // Another model configuration.
  EXPECT_EQ(convert(next_turn(first_turn_), key_caller(), "fp2"), "REASONING_STATE_INCOMPATIBLE");
}

// The limit is exclusive: an age of 1799 seconds is accepted, 1800 is refused.
TEST_F(Replay, ExpiresAfter1800Seconds) {
  clock_.advance(std::chrono::seconds(1799));
  EXPECT_EQ(convert(next_turn(first_turn_), key_caller()), kRestored);
  // The steps add up to 1800 seconds since SetUp issued the turn. The replay accepted one second
  // earlier did not renew it.
  clock_.advance(std::chrono::seconds(1));
  EXPECT_EQ(convert(next_turn(first_turn_), key_caller()), "REASONING_STATE_EXPIRED");
}

TEST_F(Replay, RestoredTurnIsNeverExtended) {
  // In this input the call "b" is at index 3 and the first answer at index 4, so inserting at
  // begin() + 4 puts the new call directly behind the replayed ones.
  JsonValue request = next_turn(first_turn_);
  // A further call right after the replayed ones: it starts a turn of its own, so the
  // restored calls are left unanswered before it.
  request["input"].insert(
      request["input"].begin() + 4,
      parse(R"({"type":"function_call","call_id":"c","name":"h","arguments":""})"));
  // The new call gets its own answer, so the missing outputs can only be those of "a" and "b".
  // Plain calls in the same positions would have been gathered into one turn.
  request["input"].push_back(
      parse(R"({"type":"function_call_output","call_id":"c","output":"x"})"));
  EXPECT_EQ(convert(request, key_caller()), "MISSING_TOOL_OUTPUT");
}

// Pins the exact bytes that are hashed. Issuing and replaying each compute this digest, so a
// change in how messages are written would make turns sealed before it fail as a history mismatch.
TEST(HistoryDigest, CompactArrayOfTheFirstMessages) {
  const JsonValue messages =
      base::json::read_json_bytes<JsonValue>(
          R"([{"role":"user","content":"é"},{"role":"assistant","content":null}])")
          .value();
  // No messages still hash as an empty array, not as an empty text.
  EXPECT_EQ(history_digest(messages, 0), base::crypto::sha256_hex("[]"));
  EXPECT_EQ(history_digest(messages, 1),
            base::crypto::sha256_hex(R"([{"role":"user","content":"é"}])"));
  // The null content stays in the hashed text; leaving the key out would change the digest.
  EXPECT_EQ(history_digest(messages, 2),
            base::crypto::sha256_hex(
                R"([{"role":"user","content":"é"},{"role":"assistant","content":null}])"));
}

}  // namespace
}  // namespace korvel::server::responses

// Translation of Responses requests over a data directory with one installed model: each of
// the seventeen keys mapped or refused at its limit, the checks in their order, the private
// context the reply side reads, and a turn with sealed reasoning replayed through the
// server's own key and clock.
#include "korvel/server/responses/translation.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "admission_fixture.hpp"
#include "korvel/server/jobs/admission.hpp"
#include "korvel/server/responses/input_conversation.hpp"
#include "korvel/server/responses/reply_objects.hpp"
#include "korvel/server/targets/identity.hpp"
#include "korvel/testing/files.hpp"

#include "responses_json.hpp"

namespace korvel::server::responses {
namespace {

using base::json::JsonValue;
using fixtures::admission_model;

using testing::compact;
using testing::parse;

// Holds one JSON member with neither braces nor a trailing comma, so both request texts and
// expected answers can be built as "{" + kModel + the rest. The rest has to bring its own comma.
const std::string kModel = std::string(R"("model":")") + admission_model + "\"";

// A valid body with `members` added after model, input and store.
std::string body(std::string_view members = "") {
  // The members are spliced in as they stand, so a non-empty argument must start with a comma:
  // body(R"(,"tools":[])") ends in "store":false,"tools":[]}. Cases about store or about a missing
  // model or input can't use this helper, because it always writes those three keys; they spell
  // the body out instead.
  return "{" + kModel + R"(,"input":"Hi","store":false)" + std::string(members) + "}";
}

// Each test gets a fixture object of its own, and with it a new folder, clock and state. The order
// of the members matters: data_ is initialised from temp_, and state_ comes last so that it is
// destroyed before the clock and the folder it was loaded with.
class Translation : public ::testing::Test {
 protected:
  void SetUp() override {
    fixtures::install_admission_components(data_);
    auto loaded = fixtures::load_state(data_, clock_);
    // A fatal failure in SetUp keeps GoogleTest from running the test body, which is why the tests
    // and helpers dereference state_ without checking it.
    ASSERT_TRUE(loaded) << loaded.error().code;
    state_.emplace(std::move(*loaded));
  }

  // The chat request with the translation's facts beside it as its "facts" member.
  base::Result<JsonValue> translate(std::string_view text, const http::Auth& caller) {
    return with_facts(translate_responses_request((*state_)->responses, caller, parse(text)));
  }
  // Folds both halves of a translation into one JSON value, so a test can compare them as a single
  // text. A refusal passes through with its code and status untouched.
  static base::Result<JsonValue> with_facts(base::Result<Translated> translated) {
    if (!translated) return std::unexpected(std::move(translated).error());
    translated->chat["facts"] = testing::facts_json(translated->facts);
    // The chat is a member of translated rather than a local variable, so a plain return would
    // copy it; the move hands it over.
    return std::move(translated->chat);
  }
  // The refusal's code and status, or "translated".
  std::string outcome(std::string_view text,
                      const http::Auth& caller = fixtures::anonymous_caller()) {
    const auto translated = translate(text, caller);
    // Code and status are joined into one text, such as "INVALID_MODEL 400", so a single
    // comparison checks both.
    if (!translated)
      return translated.error().code + " " + std::to_string(translated.error().status);
    return "translated";
  }
  // Works out the expected fingerprint from the installed records instead of reading it from the
  // translation under test. The window has to be the one the request asked for: 2048 in
  // EveryKeyMapped, none in MinimalRequest.
  std::string fingerprint(std::optional<std::uint32_t> window = std::nullopt) {
    // The guard lives until the function returns, so the records stay locked while the inventory
    // is taken and the target resolved.
    auto records = (*state_)->records.lock();
    return targets::capability_identity(
        targets::resolve_execution_target(core_state::inventory(*records), admission_model, window)
            .value());
  }

  korvel::testing::TempFolder temp_;
  std::filesystem::path data_ = temp_ / "data";
  // Time stands still at admission_start unless a test advances it, so sealing and opening
  // reasoning see exactly the times the test chooses.
  base::ManualClock clock_{
      std::chrono::system_clock::time_point(std::chrono::seconds(fixtures::admission_start))};
  std::optional<state::AppState> state_;
};

// Runs one table of bodies against a single loaded state. Most rows carry one fault; where a row
// carries two, the expected code shows which check comes first: the body with neither a model nor
// a strict member on its tool is refused for the tool.
TEST_F(Translation, Refusals) {
  std::string tools;
  // Builds the entries f0 to f128, with a comma before each but the first. Every one has its own
  // name and an explicit strict, so the count of 129 is the only thing left to refuse.
  for (int k = 0; k < 129; ++k)
    tools += std::string(k == 0 ? "" : ",") + R"({"type":"function","name":"f)" +
             std::to_string(k) + R"(","strict":true})";
  // Null is not treated alike everywhere: include, stream, text, tools, tool_choice and
  // context_window refuse it, while previous_response_id and the effort and summary of reasoning
  // accept it. The window rows separate two limits: 511 and 262145 fall outside the permitted
  // range, 262144 is within it but more than this model takes, and 512 passes.
  const struct {
    std::string name;
    std::string body;
    std::string outcome;
  } cases[] = {
      {"not an object", "[]", "INVALID_REQUEST 400"},
      {"metadata", body(R"(,"metadata":{})"), "UNSUPPORTED_PARAMETER 400"},
      {"chat messages", body(R"(,"messages":[])"), "UNSUPPORTED_PARAMETER 400"},
      {"no store", "{" + kModel + R"(,"input":"Hi"})", "RESPONSES_STORE_FALSE_REQUIRED 400"},
      {"store true", "{" + kModel + R"(,"input":"Hi","store":true})",
       "RESPONSES_STORE_FALSE_REQUIRED 400"},
      {"store null", "{" + kModel + R"(,"input":"Hi","store":null})",
       "RESPONSES_STORE_FALSE_REQUIRED 400"},
      {"store 0", "{" + kModel + R"(,"input":"Hi","store":0})",
       "RESPONSES_STORE_FALSE_REQUIRED 400"},
      {"previous response", body(R"(,"previous_response_id":"resp_1")"),
       "UNSUPPORTED_PREVIOUS_RESPONSE_ID 400"},
      {"include null", body(R"(,"include":null)"), "UNSUPPORTED_INCLUDE 400"},
      {"include another text", body(R"(,"include":["reasoning.encrypted_content","usage"])"),
       "UNSUPPORTED_INCLUDE 400"},
      {"include as a text", body(R"(,"include":"reasoning.encrypted_content")"),
       "UNSUPPORTED_INCLUDE 400"},
      {"stream null", body(R"(,"stream":null)"), "INVALID_PARAMETER 400"},
      {"reasoning a text", body(R"(,"reasoning":"high")"), "INVALID_REQUEST 400"},
      {"reasoning with another key", body(R"(,"reasoning":{"effort":null,"budget":1})"),
       "UNSUPPORTED_PARAMETER 400"},
      {"reasoning over the whole history", body(R"(,"reasoning":{"context":"all"})"),
       "UNSUPPORTED_REASONING_PARAMETER 400"},
      {"reasoning summary", body(R"(,"reasoning":{"summary":"auto"})"),
       "UNSUPPORTED_REASONING_PARAMETER 400"},
      {"text null", body(R"(,"text":null)"), "INVALID_REQUEST 400"},
      {"text with verbosity", body(R"(,"text":{"verbosity":"low"})"), "UNSUPPORTED_PARAMETER 400"},
      {"format null", body(R"(,"text":{"format":null})"), "INVALID_REQUEST 400"},
      {"format with another key", body(R"(,"text":{"format":{"type":"text","x":1}})"),
       "UNSUPPORTED_PARAMETER 400"},
      {"format without type", body(R"(,"text":{"format":{}})"), "INVALID_RESPONSE_FORMAT 400"},
      {"format of unknown type", body(R"(,"text":{"format":{"type":"xml"}})"),
       "INVALID_RESPONSE_FORMAT 400"},
      {"text format with a name", body(R"(,"text":{"format":{"type":"text","name":"n"}})"),
       "UNSUPPORTED_PARAMETER 400"},
      {"schema format with strict text",
       body(R"(,"text":{"format":{"type":"json_schema","name":"n","schema":{},"strict":"yes"}})"),
       "INVALID_RESPONSE_FORMAT 400"},
      {"schema format with a numeric description",
       body(R"(,"text":{"format":{"type":"json_schema","name":"n","schema":{},"description":1}})"),
       "INVALID_RESPONSE_FORMAT 400"},
      {"tools null", body(R"(,"tools":null)"), "INVALID_TOOLS 400"},
      {"129 tools", body(R"(,"tools":[)" + tools + "]"), "INVALID_TOOLS 400"},
      {"tool not an object", body(R"(,"tools":["f"])"), "INVALID_REQUEST 400"},
      {"tool in chat form",
       body(R"(,"tools":[{"type":"function","function":{"name":"f"},"strict":true}])"),
       "UNSUPPORTED_PARAMETER 400"},
      {"web search tool", body(R"(,"tools":[{"type":"web_search","strict":true}])"),
       "UNSUPPORTED_TOOL 400"},
      {"tool without strict", body(R"(,"tools":[{"type":"function","name":"f"}])"),
       "EXPLICIT_TOOL_STRICT_REQUIRED 400"},
      {"tool with strict text",
       body(R"(,"tools":[{"type":"function","name":"f","strict":"true"}])"),
       "EXPLICIT_TOOL_STRICT_REQUIRED 400"},
      {"tool choice null", body(R"(,"tool_choice":null)"), "INVALID_REQUEST 400"},
      {"tool choice with another key",
       body(R"(,"tool_choice":{"type":"function","name":"f","x":1})"), "UNSUPPORTED_PARAMETER 400"},
      {"tool choice of another type", body(R"(,"tool_choice":{"type":"file_search"})"),
       "INVALID_TOOL_CHOICE 400"},
      {"tool choice without name",
       body(
           R"(,"tools":[{"type":"function","name":"f","strict":true}],"tool_choice":{"type":"function"})"),
       "INVALID_TOOL_CHOICE 400"},
      {"bad tool before a missing model",
       R"({"input":"Hi","store":false,"tools":[{"type":"function","name":"f"}]})",
       "EXPLICIT_TOOL_STRICT_REQUIRED 400"},
      {"no model", R"({"input":"Hi","store":false})", "INVALID_MODEL 400"},
      {"model not a text", R"({"model":1,"input":"Hi","store":false})", "INVALID_MODEL 400"},
      {"model not installed", R"({"model":"other","input":"Hi","store":false})",
       "MODEL_NOT_INSTALLED 400"},
      {"context window 511", body(R"(,"context_window":511)"), "INVALID_CONTEXT_WINDOW 400"},
      {"context window 262145", body(R"(,"context_window":262145)"), "INVALID_CONTEXT_WINDOW 400"},
      {"context window 1024.0", body(R"(,"context_window":1024.0)"), "INVALID_CONTEXT_WINDOW 400"},
      {"context window null", body(R"(,"context_window":null)"), "INVALID_CONTEXT_WINDOW 400"},
      {"context window as a text", body(R"(,"context_window":"1024")"),
       "INVALID_CONTEXT_WINDOW 400"},
      {"context window 262144, beyond the model", body(R"(,"context_window":262144)"),
       "CONTEXT_WINDOW_EXCEEDS_MODEL 400"},
      {"context window 512", body(R"(,"context_window":512)"), "translated"},
      {"no input", "{" + kModel + R"(,"store":false})", "INVALID_INPUT 400"},
      {"temperature out of range", body(R"(,"temperature":3)"), "INVALID_PARAMETER 400"},
      {"parallel tool calls not a boolean", body(R"(,"parallel_tool_calls":"yes")"),
       "INVALID_PARAMETER 400"},
      {"tool choice required without tools", body(R"(,"tool_choice":"required")"),
       "INVALID_TOOL_CHOICE 400"},
      {"effort the model never tested", body(R"(,"reasoning":{"effort":"high"})"),
       "UNSUPPORTED_REASONING_EFFORT 400"},
      {"no reasoning effort",
       body(R"(,"reasoning":{"effort":null,"context":"current_turn","summary":null})"),
       "translated"},
      {"empty include and no previous response",
       body(R"(,"include":[],"previous_response_id":null)"), "translated"},
      {"empty tools", body(R"(,"tools":[])"), "translated"},
      {"stored file named without a client key",
       "{" + kModel +
           R"(,"store":false,"input":[{"role":"user","content":[{"type":"input_file","file_id":"file-1"}]}]})",
       "FILE_CLIENT_KEY_REQUIRED 401"},
      {"inline file of the assistant",
       "{" + kModel +
           R"(,"store":false,"input":[{"role":"assistant","content":[{"type":"input_file","filename":"a.txt","file_data":""}]}]})",
       "UNSUPPORTED_INPUT_CONTENT 400"},
  };
  // Each body goes out as the anonymous caller, which the 401 row for a stored file depends on.
  // EXPECT lets the remaining rows run after a mismatch, and the name tells which row failed.
  for (const auto& c : cases)
    EXPECT_EQ(outcome(c.body), c.outcome) << c.name;
}

// Compares the whole text, so an unexpected extra member fails the test too. The plain input
// becomes one user message, stream is filled in as false, and store appears only in the config,
// not in the chat request.
TEST_F(Translation, MinimalRequest) {
  const auto chat = translate(body(), fixtures::anonymous_caller());
  ASSERT_TRUE(chat) << chat.error().code;
  // Kept in a variable because it is needed twice: as the expected messages and as the history
  // whose digest must equal the prefix. The 1 passed to history_digest matches the single message.
  const std::string messages = R"([{"role":"user","content":"Hi"}])";
  EXPECT_EQ(
      compact(*chat),
      "{" + kModel + R"(,"messages":)" + messages +
          R"(,"stream":false,"facts":{"owner":"ip:127.0.0.1","verified_key":false,"fingerprint":")" +
          fingerprint() + R"(","prefix":")" + history_digest(parse(messages), 1) +
          R"(","config":{)" + kModel + R"(,"store":false},"auto_context":true}})");
}

// Sends all the accepted keys at once. Instructions become a leading system message,
// max_output_tokens turns into max_completion_tokens, and the flat fields of the format, the tool
// and the tool choice move into nested objects. Store, include, client_metadata and the null
// reasoning and previous_response_id leave nothing in the chat request.
TEST_F(Translation, EveryKeyMapped) {
  const std::string text =
      "{" + kModel +
      R"(,"input":[{"role":"user","content":"Weather?"}],"store":false,"instructions":"Be brief","stream":true,)"
      R"("previous_response_id":null,"include":["reasoning.encrypted_content"],)"
      R"("tools":[{"type":"function","name":"get_weather","description":"Now","parameters":{"type":"object"},"strict":false}],)"
      R"("tool_choice":{"type":"function","name":"get_weather"},"parallel_tool_calls":false,"temperature":0.5,"top_p":1,)"
      R"("max_output_tokens":300,"reasoning":null,)"
      R"("text":{"format":{"type":"json_schema","name":"w","schema":{"type":"object"},"strict":true}},)"
      R"("context_window":2048,"client_metadata":{"application":"Notes"}})";
  const auto chat = translate(text, fixtures::key_caller("k1"));
  ASSERT_TRUE(chat) << chat.error().code;
  JsonValue copy = *chat;
  // Taken by value, since the next line erases the member from copy and a reference would be left
  // dangling.
  const JsonValue context = copy["facts"];
  copy.erase("facts");
  EXPECT_EQ(
      compact(copy),
      "{" + kModel +
          R"(,"messages":[{"role":"system","content":"Be brief"},{"role":"user","content":"Weather?"}],"stream":true,)"
          R"("context_window":2048,"temperature":0.5,"top_p":1,"parallel_tool_calls":false,"max_completion_tokens":300,)"
          R"("response_format":{"type":"json_schema","json_schema":{"strict":true,"name":"w","schema":{"type":"object"}}},)"
          R"("tools":[{"type":"function","function":{"strict":false,"name":"get_weather","description":"Now","parameters":{"type":"object"}}}],)"
          R"("tool_choice":{"type":"function","function":{"name":"get_weather"}}})");
  EXPECT_EQ(context["owner"], "key:k1");
  EXPECT_EQ(context["verified_key"], true);
  EXPECT_EQ(context["fingerprint"], fingerprint(2048));
  // The digest covers the mapped messages, not the input as sent, so the system message made from
  // the instructions counts and the number is 2.
  EXPECT_EQ(context["prefix"], history_digest(copy["messages"], 2));
  // False because the request names a context window; MinimalRequest names none and gets true.
  EXPECT_EQ(context["auto_context"], false);
  // The request as sent, less input, client metadata, context window, previous response and
  // include (each gap filled by the last member).
  EXPECT_EQ(
      compact(context["config"]),
      "{" + kModel +
          R"(,"text":{"format":{"type":"json_schema","name":"w","schema":{"type":"object"},"strict":true}},)"
          R"("store":false,"instructions":"Be brief","stream":true,"reasoning":null,"max_output_tokens":300,)"
          R"("tools":[{"type":"function","name":"get_weather","description":"Now","parameters":{"type":"object"},"strict":false}],)"
          R"("tool_choice":{"type":"function","name":"get_weather"},"parallel_tool_calls":false,"temperature":0.5,"top_p":1})");
}

// An inline file turns into a text part in its original place, with its name and content between
// two marker lines, ahead of the text that followed it.
TEST_F(Translation, AttachedFilesBecomeTextPartsCountedAcrossMessages) {
  const std::string part = R"({"type":"input_file","filename":"a.txt","file_data":"SGk="})";
  const auto chat =
      translate("{" + kModel + R"(,"store":false,"input":[{"role":"user","content":[)" + part +
                    R"(,{"type":"input_text","text":"Sum up"}]}]})",
                fixtures::anonymous_caller());
  ASSERT_TRUE(chat) << chat.error().code;
  EXPECT_EQ(
      compact((*chat)["messages"]),
      R"([{"role":"user","content":[{"type":"text","text":"[Attached file \"a.txt\"]\nHi\n[End attached file]"},{"type":"text","text":"Sum up"}]}])");

  // Eight files in one request, whichever messages carry them; not nine.
  const auto request = [&](int first, int second) {
    std::string parts[2];
    // The first parts go to the first user message and the rest to the second: request(5, 3) puts
    // k = 0 to 4 in parts[0] and 5 to 7 in parts[1]. The comma depends on whether that list is
    // still empty, so neither array starts with one.
    for (int k = 0; k < first + second; ++k)
      parts[k < first ? 0 : 1] += (parts[k < first ? 0 : 1].empty() ? "" : ",") + part;
    return "{" + kModel + R"(,"store":false,"input":[{"role":"user","content":[)" + parts[0] +
           R"(]},{"role":"assistant","content":"Yes"},{"role":"user","content":[)" + parts[1] +
           "]}]}";
  };
  EXPECT_EQ(outcome(request(5, 3)), "translated");
  // Neither message holds more than five files, so only a count over the whole request, 5 + 4 = 9,
  // can lead to this refusal.
  EXPECT_EQ(outcome(request(5, 4)), "INPUT_FILE_LIMIT 400");
}

// Plays a whole tool turn without a model: translate a request, build the response from a
// handwritten chat reply, send its output items back with the tool's result, and check that the
// reasoning returns in clear. Two refusals of that same follow-up come after.
TEST_F(Translation, ReasoningReplayedThroughTheServersKey) {
  const http::Auth caller = fixtures::key_caller("k1");
  const auto first = translate(
      R"({"model":")" + std::string(admission_model) +
          R"(","input":"Weather?","store":false,"tools":[{"type":"function","name":"f","strict":true}]})",
      caller);
  ASSERT_TRUE(first) << first.error().code;
  const JsonValue reply = parse(
      R"({"choices":[{"index":0,"finish_reason":"tool_calls","message":{"content":null,"reasoning_content":"R","tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":"{}"}}]}}]})");
  // The translate helper put the facts inside the chat request; facts_of and without_facts
  // separate them again, because the reply side takes them as two arguments.
  const targets::ResponsesFacts facts = testing::facts_of(*first);
  // The key must come from the same state that later translates the follow-up, and the time from
  // the same manual clock, or the sealed reasoning would not open or would have the wrong age.
  const ReplyContext context{(*state_)->reasoning_key, facts, "j1", 1, true,
                             base::unix_now(clock_)};
  const JsonValue output =
      build_response_object(context, testing::without_facts(*first), reply).value()["output"];
  // The reasoning and the tool call give one item each; the null content adds no third.
  ASSERT_EQ(output.size(), 2u);

  JsonValue next = parse(
      R"({"model":")" + std::string(admission_model) +
      R"(","store":false,"tools":[{"type":"function","name":"f","strict":true}],"input":[{"role":"user","content":"Weather?"}]})");
  // The items go back exactly as they were built, as a client that stores nothing on the server
  // would return them.
  for (const JsonValue& item : output)
    next["input"].push_back(item);
  // The call_id repeats the id of the call in the reply, and comes out as tool_call_id in the
  // translated tool message.
  next["input"].push_back(parse(R"({"type":"function_call_output","call_id":"a","output":"sun"})"));
  const auto second = with_facts(translate_responses_request((*state_)->responses, caller, next));
  ASSERT_TRUE(second) << second.error().code;
  // The reasoning item and the function call merge into one assistant message, with "R" readable
  // again as reasoning_content.
  EXPECT_EQ(
      compact((*second)["messages"]),
      R"([{"role":"user","content":"Weather?"},{"role":"assistant","content":null,"tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":"{}"}}],"reasoning_content":"R"},{"role":"tool","tool_call_id":"a","content":"sun"}])");

  // A restart brings a new key: the same turn no longer opens.
  auto restarted = fixtures::load_state(data_, clock_);
  ASSERT_TRUE(restarted);
  // The data directory, the caller, the request and the time are all unchanged, so the new state's
  // key alone accounts for the refusal.
  const auto after = translate_responses_request((*restarted)->responses, caller, next);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), (base::Error{"INVALID_REASONING_STATE", 400}));
  // Thirty minutes later it has expired.
  clock_.advance(std::chrono::seconds(1800));
  // Back on the first state, whose key still fits, so the 1800 seconds are the only difference
  // from the translation that succeeded. This has to follow the restart check: both states share
  // the clock, and moving it sooner would have aged the reasoning there as well.
  const auto late = translate_responses_request((*state_)->responses, caller, next);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, "REASONING_STATE_EXPIRED");
}

}  // namespace
}  // namespace korvel::server::responses

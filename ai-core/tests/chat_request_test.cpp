// The chat-completion body rules: shape, model, messages, images, sampling, limits, reasoning
// effort, stop texts and stream options.
#include "korvel/core/chat_request.hpp"

#include <gtest/gtest.h>

#include <string>

#include "chat_request_cases.hpp"
#include "korvel/base/json.hpp"

namespace korvel::core {
namespace {

using namespace chat_request_cases;

// Each message is valid on its own, so when the list is refused its length is the cause. The
// Messages test uses it on both sides of the limit, with 1024 and 1025.
JsonValue user_messages(std::size_t count) {
  JsonValue list = JsonValue::array();
  for (std::size_t k = 0; k < count; ++k)
    list.push_back(parse(R"({"role":"user","content":"x"})"));
  return list;
}

// Builds a message with a single image part. The role defaults to "user", the one role the tests
// show being allowed to send images, so a case about the URL need not mention it.
JsonValue image_message(std::string url, std::string role = "user") {
  // Role and url are left out here and set as values below, which spares the callers any JSON
  // escaping.
  JsonValue message = parse(R"({"content":[{"type":"image_url","image_url":{}}]})");
  message["role"] = std::move(role);
  message["content"][0]["image_url"]["url"] = std::move(url);
  return message;
}

// Fixes the order of the first checks as well as their codes: an unknown key is reported before a
// bad context window or model, and the window before the model. Keys match by exact case. The
// member "_korvel_responses", which build_engine_request strips, is refused when it comes in a
// request.
TEST(ValidateChatRequest, ShapeKeysAndModel) {
  // These two stand outside the table because run starts from the minimal request, which is
  // already an object.
  EXPECT_EQ(verdict(validate_chat_request(parse("[]"))), "INVALID_REQUEST");
  EXPECT_EQ(verdict(validate_chat_request(parse("null"))), "INVALID_REQUEST");
  // The table's changes apply to a fresh minimal request per case, so nothing leaks from one row
  // to the next. The "minimal" row changes nothing and shows that the starting point is valid;
  // without it the refusals below would prove little.
  run({
      {"minimal", [](JsonValue&) {}, "ok"},
      {"all nineteen keys",
       [](JsonValue& r) {
         // Together with model and messages this makes seventeen members. The other two follow in
         // the next case, since max_completion_tokens conflicts with max_tokens, and
         // chat_template_kwargs with reasoning_effort. The numbers mix integer and decimal forms
         // on purpose of coverage: top_p is 1 and frequency_penalty 2.0, and both forms are
         // accepted.
         r.update(parse(R"({"context_window":4096,"stream":true,
             "stream_options":{"include_usage":true},"temperature":0.7,"top_p":1,
             "presence_penalty":-2,"frequency_penalty":2.0,"max_tokens":100,"seed":-5,
             "parallel_tool_calls":false,"stop":["END"],"reasoning_effort":"low",
             "tools":[{"type":"function","function":{"name":"get_time"}}],
             "tool_choice":{"type":"function","function":{"name":"get_time"}},
             "response_format":{"type":"json_object"}})"));
       },
       "ok"},
      {"max_completion_tokens and chat_template_kwargs",
       [](JsonValue& r) {
         // These two can stand together, as their conflicts are with max_tokens and
         // reasoning_effort, which are absent here.
         r["max_completion_tokens"] = 10;
         r["chat_template_kwargs"] = parse(R"({"enable_thinking":false})");
       },
       "ok"},
      {"client_metadata", [](JsonValue& r) { r["client_metadata"] = nullptr; },
       "UNSUPPORTED_PARAMETER"},
      {"n", [](JsonValue& r) { r["n"] = 1; }, "UNSUPPORTED_PARAMETER"},
      {"user", [](JsonValue& r) { r["user"] = "u"; }, "UNSUPPORTED_PARAMETER"},
      {"private key", [](JsonValue& r) { r["_korvel_responses"] = JsonValue::object(); },
       "UNSUPPORTED_PARAMETER"},
      {"key in another case", [](JsonValue& r) { r["Model"] = "x"; }, "UNSUPPORTED_PARAMETER"},
      // The unknown key is found before the broken model.
      {"unknown key beats a bad model",
       [](JsonValue& r) {
         // The value true would be a sensible one for this key; the key's name alone causes the
         // refusal.
         r["logprobs"] = true;
         r["model"] = "";
       },
       "UNSUPPORTED_PARAMETER"},
      {"model missing", [](JsonValue& r) { r.erase("model"); }, "INVALID_MODEL"},
      {"model null", [](JsonValue& r) { r["model"] = nullptr; }, "INVALID_MODEL"},
      {"model empty", [](JsonValue& r) { r["model"] = ""; }, "INVALID_MODEL"},
      {"model ..", [](JsonValue& r) { r["model"] = ".."; }, "INVALID_MODEL"},
      {"model with /", [](JsonValue& r) { r["model"] = "org/model"; }, "INVALID_MODEL"},
      {"model 128 bytes", [](JsonValue& r) { r["model"] = std::string(128, 'm'); }, "ok"},
      {"model 129 bytes", [](JsonValue& r) { r["model"] = std::string(129, 'm'); },
       "INVALID_MODEL"},
      // The context window is checked before the model.
      {"context window before model",
       [](JsonValue& r) {
         // One below the smallest accepted window, so both members are broken and the expected
         // code shows which check ran first.
         r["context_window"] = 511;
         r["model"] = "";
       },
       "INVALID_CONTEXT_WINDOW"},
  });
}

// The window must be an integer from 512 to 262144, both included. A decimal form is refused even
// when its value is whole, as 4096.0 shows, and an explicit null is not treated like a missing
// member. The template switches accept an empty object or a boolean enable_thinking, and refuse
// the extra key tried here.
TEST(ValidateChatRequest, ContextWindowAndTemplateSwitches) {
  run({
      {"context 511", [](JsonValue& r) { r["context_window"] = 511; }, "INVALID_CONTEXT_WINDOW"},
      {"context 512", [](JsonValue& r) { r["context_window"] = 512; }, "ok"},
      {"context 262144", [](JsonValue& r) { r["context_window"] = 262144; }, "ok"},
      {"context 262145", [](JsonValue& r) { r["context_window"] = 262145; },
       "INVALID_CONTEXT_WINDOW"},
      {"context 4096.0", [](JsonValue& r) { r["context_window"] = parse("4096.0"); },
       "INVALID_CONTEXT_WINDOW"},
      {"context text", [](JsonValue& r) { r["context_window"] = "4096"; },
       "INVALID_CONTEXT_WINDOW"},
      {"context null", [](JsonValue& r) { r["context_window"] = nullptr; },
       "INVALID_CONTEXT_WINDOW"},
      {"kwargs empty", [](JsonValue& r) { r["chat_template_kwargs"] = JsonValue::object(); }, "ok"},
      {"kwargs other key",
       [](JsonValue& r) { r["chat_template_kwargs"] = parse(R"({"enable_thinking":true,"x":1})"); },
       "INVALID_CHAT_TEMPLATE_KWARGS"},
      {"kwargs not boolean",
       [](JsonValue& r) { r["chat_template_kwargs"] = parse(R"({"enable_thinking":1})"); },
       "INVALID_CHAT_TEMPLATE_KWARGS"},
      {"kwargs array", [](JsonValue& r) { r["chat_template_kwargs"] = JsonValue::array(); },
       "INVALID_CHAT_TEMPLATE_KWARGS"},
  });
}

// Two codes divide the work. INVALID_MESSAGES covers the list, the message's keys and its role;
// INVALID_CONTENT covers what the content holds, or its absence. An assistant may leave content
// out if tool_calls is an array, even an empty one, but a user may not.
TEST(ValidateChatRequest, Messages) {
  run({
      {"1024 messages", [](JsonValue& r) { r["messages"] = user_messages(1024); }, "ok"},
      {"1025 messages", [](JsonValue& r) { r["messages"] = user_messages(1025); },
       "INVALID_MESSAGES"},
      {"no messages", [](JsonValue& r) { r["messages"] = JsonValue::array(); }, "INVALID_MESSAGES"},
      {"messages missing", [](JsonValue& r) { r.erase("messages"); }, "INVALID_MESSAGES"},
      {"messages object", [](JsonValue& r) { r["messages"] = JsonValue::object(); },
       "INVALID_MESSAGES"},
      {"message not an object", [](JsonValue& r) { r["messages"][0] = "hi"; }, "INVALID_MESSAGES"},
      {"unknown message key", [](JsonValue& r) { r["messages"][0]["weight"] = 1; },
       "INVALID_MESSAGES"},
      {"role missing", [](JsonValue& r) { r["messages"][0].erase("role"); }, "INVALID_MESSAGES"},
      {"role developer", [](JsonValue& r) { r["messages"][0]["role"] = "developer"; },
       "INVALID_MESSAGES"},
      {"all message keys",
       [](JsonValue& r) {
         // The odd values are deliberate: an object as name, a number as tool_calls and null as
         // tool_call_id all pass, so for this role just the keys, the role and the content count.
         r["messages"][0] = parse(
             R"({"role":"tool","name":{},"content":"42","tool_calls":7,"tool_call_id":null})");
       },
       "ok"},
      // The first failing message decides: a bad role in the second beats bad content in
      // the third.
      {"first failing message decides",
       [](JsonValue& r) {
         // The first message stays valid, so the walk has to get past it to reach this bad role.
         r["messages"].push_back(parse(R"({"role":"robot","content":"x"})"));
         // On its own this content would give INVALID_CONTENT. If that code appeared, the checks
         // would be running over the whole list one kind at a time, or the last failure would be
         // winning.
         r["messages"].push_back(parse(R"({"role":"user","content":5})"));
       },
       "INVALID_MESSAGES"},
      {"assistant without content but tool calls",
       [](JsonValue& r) { r["messages"][0] = parse(R"({"role":"assistant","tool_calls":[]})"); },
       "ok"},
      {"assistant null content and tool calls",
       [](JsonValue& r) {
         // Null content counts as missing content here, which is allowed because tool_calls is an
         // array.
         r["messages"][0] = parse(R"({"role":"assistant","content":null,"tool_calls":[]})");
       },
       "ok"},
      {"assistant without content or tool calls",
       [](JsonValue& r) { r["messages"][0] = parse(R"({"role":"assistant"})"); },
       "INVALID_CONTENT"},
      {"assistant tool calls not an array",
       [](JsonValue& r) { r["messages"][0] = parse(R"({"role":"assistant","tool_calls":{}})"); },
       "INVALID_CONTENT"},
      {"user without content",
       [](JsonValue& r) { r["messages"][0] = parse(R"({"role":"user","tool_calls":[]})"); },
       "INVALID_CONTENT"},
      {"content number", [](JsonValue& r) { r["messages"][0]["content"] = 1; }, "INVALID_CONTENT"},
      {"content boolean", [](JsonValue& r) { r["messages"][0]["content"] = true; },
       "INVALID_CONTENT"},
      {"content object", [](JsonValue& r) { r["messages"][0]["content"] = JsonValue::object(); },
       "INVALID_CONTENT"},
      {"content empty array",
       [](JsonValue& r) { r["messages"][0]["content"] = JsonValue::array(); }, "INVALID_CONTENT"},
      {"text part",
       [](JsonValue& r) { r["messages"][0]["content"] = parse(R"([{"type":"text","text":""}])"); },
       "ok"},
      {"text part without text",
       [](JsonValue& r) { r["messages"][0]["content"] = parse(R"([{"type":"text"}])"); },
       "INVALID_CONTENT"},
      {"part of another type",
       [](JsonValue& r) {
         // The part is an object with a text as its type, so the type's value is what gets it
         // refused, not its shape.
         r["messages"][0]["content"] = parse(R"([{"type":"input_audio","input_audio":{}}])");
       },
       "INVALID_CONTENT"},
      {"part type not a text",
       [](JsonValue& r) { r["messages"][0]["content"] = parse(R"([{"type":1}])"); },
       "INVALID_CONTENT"},
      {"part not an object",
       [](JsonValue& r) { r["messages"][0]["content"] = parse(R"(["hello"])"); },
       "INVALID_CONTENT"},
  });
}

// Three codes mark three stages. An image from a role other than user gives INVALID_CONTENT, a
// missing or misshapen image_url gives INVALID_IMAGE, and a url text without an accepted start
// gives REMOTE_IMAGE_NOT_ALLOWED. The last code therefore also covers inline data of the wrong
// kind, such as gif or svg.
TEST(ValidateChatRequest, ImagesAreInlineOnlyAndFromUsers) {
  // The lambdas capture this by reference, which works because run calls them before the test body
  // ends. image_message takes its text by value, so each use gets its own copy.
  const std::string png = "data:image/png;base64,iVBORw0KGgo=";
  // The accepted starts are matched exactly, including case: "data:image/png;base64," passes,
  // while "DATA:" or a marker placed after other text does not. What follows the start is not
  // required, as the "empty data" case shows. The "ten bytes" text is shorter than an accepted
  // start, so it tests the comparison at the end of the text.
  run({
      {"png", [&](JsonValue& r) { r["messages"][0] = image_message(png); }, "ok"},
      {"jpeg",
       [](JsonValue& r) { r["messages"][0] = image_message("data:image/jpeg;base64,/9j/"); }, "ok"},
      {"webp",
       [](JsonValue& r) { r["messages"][0] = image_message("data:image/webp;base64,UklG"); }, "ok"},
      {"detail and other members are not examined",
       [&](JsonValue& r) {
         r["messages"][0] = image_message(png);
         // A number would be wrong for this member if it were checked, so the "ok" proves that it
         // is ignored.
         r["messages"][0]["content"][0]["image_url"]["detail"] = 42;
         r["messages"][0]["content"][0]["extra"] = true;
       },
       "ok"},
      {"image from the assistant",
       [&](JsonValue& r) { r["messages"][0] = image_message(png, "assistant"); },
       "INVALID_CONTENT"},
      {"image from the system",
       [&](JsonValue& r) { r["messages"][0] = image_message(png, "system"); }, "INVALID_CONTENT"},
      // The role is checked before the image itself.
      {"role before image shape",
       [](JsonValue& r) { r["messages"][0] = image_message("https://x", "tool"); },
       "INVALID_CONTENT"},
      {"image_url missing",
       [](JsonValue& r) {
         // The type promises an image but the member is absent, which is a fault of the image and
         // not of the content.
         r["messages"][0] = parse(R"({"role":"user","content":[{"type":"image_url"}]})");
       },
       "INVALID_IMAGE"},
      {"image_url a text",
       [](JsonValue& r) {
         // The text would be accepted as a url inside an object. Here it takes the object's place,
         // and that alone makes the image invalid.
         r["messages"][0] = parse(
             R"({"role":"user","content":[{"type":"image_url","image_url":"data:image/png;base64,AA"}]})");
       },
       "INVALID_IMAGE"},
      {"url not a text",
       [](JsonValue& r) {
         // The helper takes just texts as url, so a placeholder goes in first and the next line
         // replaces it with a number.
         r["messages"][0] = image_message("");
         r["messages"][0]["content"][0]["image_url"]["url"] = 1;
       },
       "INVALID_IMAGE"},
      {"remote address",
       [](JsonValue& r) { r["messages"][0] = image_message("https://example.com/cat.png"); },
       "REMOTE_IMAGE_NOT_ALLOWED"},
      {"gif", [](JsonValue& r) { r["messages"][0] = image_message("data:image/gif;base64,R0lG"); },
       "REMOTE_IMAGE_NOT_ALLOWED"},
      {"svg",
       [](JsonValue& r) { r["messages"][0] = image_message("data:image/svg+xml;base64,PHN2"); },
       "REMOTE_IMAGE_NOT_ALLOWED"},
      {"not base64",
       [](JsonValue& r) { r["messages"][0] = image_message("data:image/png;utf8,xxxx"); },
       "REMOTE_IMAGE_NOT_ALLOWED"},
      {"upper-case scheme",
       [](JsonValue& r) { r["messages"][0] = image_message("DATA:image/png;base64,AA"); },
       "REMOTE_IMAGE_NOT_ALLOWED"},
      {"base64 marker only later",
       [](JsonValue& r) { r["messages"][0] = image_message("data:image/png,x;base64,AA"); },
       "REMOTE_IMAGE_NOT_ALLOWED"},
      {"ten bytes", [](JsonValue& r) { r["messages"][0] = image_message("data:image"); },
       "REMOTE_IMAGE_NOT_ALLOWED"},
      {"empty data",
       [](JsonValue& r) { r["messages"][0] = image_message("data:image/png;base64,"); }, "ok"},
  });
}

// The accepted ranges include their ends: temperature 0 to 2, and token limits 1 to 131072. Token
// limits and the seed must also be integers, so 10.0 and 1.0 are refused. The seed may use the
// full signed 64-bit range.
TEST(ValidateChatRequest, SamplingAndLimits) {
  // Some numbers go through parse so that the JSON reader picks their form, as it would for a real
  // request. For the seed this also avoids C++ literals that do not fit: 9223372036854775808 is
  // one above the signed maximum yet fits an unsigned 64-bit integer, so it tests the sign limit,
  // while -9223372036854775809 fits neither type.
  run({
      {"stream text", [](JsonValue& r) { r["stream"] = "true"; }, "INVALID_PARAMETER"},
      {"stream null", [](JsonValue& r) { r["stream"] = nullptr; }, "INVALID_PARAMETER"},
      {"temperature 0", [](JsonValue& r) { r["temperature"] = 0; }, "ok"},
      {"temperature 2", [](JsonValue& r) { r["temperature"] = 2; }, "ok"},
      {"temperature 2.0001", [](JsonValue& r) { r["temperature"] = 2.0001; }, "INVALID_PARAMETER"},
      {"temperature -0.1", [](JsonValue& r) { r["temperature"] = -0.1; }, "INVALID_PARAMETER"},
      {"temperature text", [](JsonValue& r) { r["temperature"] = "1"; }, "INVALID_PARAMETER"},
      {"top_p 1.0", [](JsonValue& r) { r["top_p"] = 1.0; }, "ok"},
      {"top_p 1.5", [](JsonValue& r) { r["top_p"] = 1.5; }, "INVALID_PARAMETER"},
      {"presence -2", [](JsonValue& r) { r["presence_penalty"] = -2; }, "ok"},
      {"presence -3", [](JsonValue& r) { r["presence_penalty"] = -3; }, "INVALID_PARAMETER"},
      {"frequency 2.5", [](JsonValue& r) { r["frequency_penalty"] = 2.5; }, "INVALID_PARAMETER"},
      {"max_tokens 1", [](JsonValue& r) { r["max_tokens"] = 1; }, "ok"},
      {"max_tokens 131072", [](JsonValue& r) { r["max_tokens"] = 131072; }, "ok"},
      {"max_tokens 0", [](JsonValue& r) { r["max_tokens"] = 0; }, "INVALID_PARAMETER"},
      {"max_tokens 131073", [](JsonValue& r) { r["max_tokens"] = 131073; }, "INVALID_PARAMETER"},
      {"max_tokens 10.0", [](JsonValue& r) { r["max_tokens"] = parse("10.0"); },
       "INVALID_PARAMETER"},
      {"max_tokens -1", [](JsonValue& r) { r["max_tokens"] = -1; }, "INVALID_PARAMETER"},
      {"max_completion_tokens 131073", [](JsonValue& r) { r["max_completion_tokens"] = 131073; },
       "INVALID_PARAMETER"},
      {"both limits",
       [](JsonValue& r) {
         // Both limits are valid and even equal, so having the two together is the whole cause of
         // the conflict.
         r["max_tokens"] = 5;
         r["max_completion_tokens"] = 5;
       },
       "CONFLICTING_PARAMETERS"},
      // A broken limit is reported as such, not as a conflict.
      {"both limits, one broken",
       [](JsonValue& r) {
         r["max_tokens"] = 5;
         // Zero is below the smallest limit of 1. Since max_tokens is valid, the expected code can
         // come just from this member, and it shows that values are checked before the conflict.
         r["max_completion_tokens"] = 0;
       },
       "INVALID_PARAMETER"},
      {"seed most negative", [](JsonValue& r) { r["seed"] = parse("-9223372036854775808"); }, "ok"},
      {"seed largest", [](JsonValue& r) { r["seed"] = parse("9223372036854775807"); }, "ok"},
      {"seed above signed range", [](JsonValue& r) { r["seed"] = parse("9223372036854775808"); },
       "INVALID_PARAMETER"},
      {"seed float", [](JsonValue& r) { r["seed"] = parse("1.0"); }, "INVALID_PARAMETER"},
      {"seed below signed range", [](JsonValue& r) { r["seed"] = parse("-9223372036854775809"); },
       "INVALID_PARAMETER"},
      {"parallel_tool_calls number", [](JsonValue& r) { r["parallel_tool_calls"] = 1; },
       "INVALID_PARAMETER"},
  });
}

// Seven effort names are accepted, in lower case. An effort cannot be combined with
// chat_template_kwargs, and that matters for build_engine_request, which writes that member from
// the effort and would replace the client's own switches.
TEST(ValidateChatRequest, ReasoningEffort) {
  for (const char* effort : {"none", "minimal", "low", "medium", "high", "xhigh", "max"}) {
    JsonValue request = minimal_request();
    request["reasoning_effort"] = effort;
    EXPECT_EQ(verdict(validate_chat_request(request)), "ok") << effort;
    // The request was accepted a moment ago, so this one addition causes the refusal. Even an
    // empty object conflicts: the presence of the member counts, not its content.
    request["chat_template_kwargs"] = JsonValue::object();
    EXPECT_EQ(verdict(validate_chat_request(request)), "CONFLICTING_PARAMETERS") << effort;
  }
  // The loop above covers the accepted names; these rows cover refused values, with null again not
  // treated as missing.
  run({
      {"unknown effort", [](JsonValue& r) { r["reasoning_effort"] = "extreme"; },
       "INVALID_REASONING_EFFORT"},
      {"upper case", [](JsonValue& r) { r["reasoning_effort"] = "High"; },
       "INVALID_REASONING_EFFORT"},
      {"null", [](JsonValue& r) { r["reasoning_effort"] = nullptr; }, "INVALID_REASONING_EFFORT"},
      {"invalid effort with kwargs",
       [](JsonValue& r) {
         // A number is no valid effort, and the kwargs below would conflict with a valid one. The
         // expected code shows that the effort's value is checked first.
         r["reasoning_effort"] = 3;
         r["chat_template_kwargs"] = JsonValue::object();
       },
       "INVALID_REASONING_EFFORT"},
  });
}

// A stop is a text of 1 to 256 bytes or a list of 1 to 16 such texts. Stream options are accepted
// just when stream is true; leaving stream out and setting it to false are refused alike.
TEST(ValidateChatRequest, StopTextsAndStreamOptions) {
  // Built once at the largest accepted length and shared by two rows through capture by reference.
  JsonValue sixteen = JsonValue::array();
  // The same text sixteen times also shows that repeated stop texts are accepted.
  for (int k = 0; k < 16; ++k)
    sixteen.push_back("s");
  run({
      {"stop text", [](JsonValue& r) { r["stop"] = "END"; }, "ok"},
      {"stop 256 bytes", [](JsonValue& r) { r["stop"] = std::string(256, 's'); }, "ok"},
      {"stop 257 bytes", [](JsonValue& r) { r["stop"] = std::string(257, 's'); }, "INVALID_STOP"},
      {"stop empty text", [](JsonValue& r) { r["stop"] = ""; }, "INVALID_STOP"},
      {"stop 16 texts", [&](JsonValue& r) { r["stop"] = sixteen; }, "ok"},
      {"stop 17 texts",
       [&](JsonValue& r) {
         // This assignment copies the list, so the extra text below grows the request's copy and
         // leaves the shared list at sixteen.
         r["stop"] = sixteen;
         r["stop"].push_back("s");
       },
       "INVALID_STOP"},
      {"stop empty list", [](JsonValue& r) { r["stop"] = JsonValue::array(); }, "INVALID_STOP"},
      {"stop list with empty text", [](JsonValue& r) { r["stop"] = parse(R"(["a",""])"); },
       "INVALID_STOP"},
      {"stop list with 257 bytes",
       [](JsonValue& r) {
         // The valid "a" stands first, so the long text is found only if the check goes on past
         // the first entry.
         r["stop"] = JsonValue::array({"a", std::string(257, 's')});
       },
       "INVALID_STOP"},
      {"stop number", [](JsonValue& r) { r["stop"] = 1; }, "INVALID_STOP"},
      {"options with stream",
       [](JsonValue& r) {
         r["stream"] = true;
         // False is as good as true here, because the option's type is checked and not its value.
         r["stream_options"] = parse(R"({"include_usage":false})");
       },
       "ok"},
      {"empty options with stream",
       [](JsonValue& r) {
         r["stream"] = true;
         // include_usage may be left out: with stream on, an empty object is enough.
         r["stream_options"] = JsonValue::object();
       },
       "ok"},
      {"options without stream",
       [](JsonValue& r) { r["stream_options"] = parse(R"({"include_usage":true})"); },
       "INVALID_STREAM_OPTIONS"},
      {"options with stream false",
       [](JsonValue& r) {
         // Stream is present and valid, so a check for mere presence would wrongly let the options
         // through.
         r["stream"] = false;
         r["stream_options"] = JsonValue::object();
       },
       "INVALID_STREAM_OPTIONS"},
      {"options with another key",
       [](JsonValue& r) {
         // Stream is on, which leaves the unknown option as the cause of the refusal.
         r["stream"] = true;
         r["stream_options"] = parse(R"({"include_obfuscation":true})");
       },
       "INVALID_STREAM_OPTIONS"},
      {"include_usage not boolean",
       [](JsonValue& r) {
         r["stream"] = true;
         // A text in place of a boolean gives the code for stream options, whereas a text as
         // stream itself gives INVALID_PARAMETER.
         r["stream_options"] = parse(R"({"include_usage":"yes"})");
       },
       "INVALID_STREAM_OPTIONS"},
  });
}

}  // namespace
}  // namespace korvel::core

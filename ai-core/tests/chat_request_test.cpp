// The chat-completion body rules, client metadata, provenance and the count pre-check.
#include "korvel/core/chat_request.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "korvel/base/json.hpp"

namespace korvel::core {
namespace {

namespace json = base::json;
using json::JsonValue;

JsonValue parse(std::string_view text) {
  auto value = json::read_json_bytes<JsonValue>(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : JsonValue();
}

JsonValue minimal_request() {
  return parse(R"({"model":"qwen-7b","messages":[{"role":"user","content":"Hi"}]})");
}

std::string verdict(const std::expected<void, ValidationError>& result) {
  if (result) return "ok";
  EXPECT_EQ(result.error().code, result.error().message);
  return result.error().code;
}

// A schema nested `levels` objects below its root: {"p":{"p":...{}}}.
JsonValue nested_schema(int levels) {
  JsonValue schema = JsonValue::object();
  for (int k = 0; k < levels; ++k) {
    JsonValue outer = JsonValue::object();
    outer["p"] = std::move(schema);
    schema = std::move(outer);
  }
  return schema;
}

JsonValue tool(std::string name) {
  JsonValue t = parse(R"({"type":"function","function":{}})");
  t["function"]["name"] = std::move(name);
  return t;
}

JsonValue tools(std::size_t count) {
  JsonValue list = JsonValue::array();
  for (std::size_t k = 0; k < count; ++k)
    list.push_back(tool("t" + std::to_string(k)));
  return list;
}

JsonValue user_messages(std::size_t count) {
  JsonValue list = JsonValue::array();
  for (std::size_t k = 0; k < count; ++k)
    list.push_back(parse(R"({"role":"user","content":"x"})"));
  return list;
}

JsonValue image_message(std::string url, std::string role = "user") {
  JsonValue message = parse(R"({"content":[{"type":"image_url","image_url":{}}]})");
  message["role"] = std::move(role);
  message["content"][0]["image_url"]["url"] = std::move(url);
  return message;
}

struct Case {
  std::string name;
  std::function<void(JsonValue&)> change;
  std::string expected;
};

void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    JsonValue request = minimal_request();
    c.change(request);
    const JsonValue before = request;
    EXPECT_EQ(verdict(validate_chat_request(request)), c.expected) << c.name;
    EXPECT_EQ(request, before) << c.name << ": the request must not change";
  }
}

TEST(ValidateChatRequest, ShapeKeysAndModel) {
  EXPECT_EQ(verdict(validate_chat_request(parse("[]"))), "INVALID_REQUEST");
  EXPECT_EQ(verdict(validate_chat_request(parse("null"))), "INVALID_REQUEST");
  run({
      {"minimal", [](JsonValue&) {}, "ok"},
      {"all nineteen keys",
       [](JsonValue& r) {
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
         r["context_window"] = 511;
         r["model"] = "";
       },
       "INVALID_CONTEXT_WINDOW"},
  });
}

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
         r["messages"][0] = parse(
             R"({"role":"tool","name":{},"content":"42","tool_calls":7,"tool_call_id":null})");
       },
       "ok"},
      // The first failing message decides: a bad role in the second beats bad content in
      // the third.
      {"first failing message decides",
       [](JsonValue& r) {
         r["messages"].push_back(parse(R"({"role":"robot","content":"x"})"));
         r["messages"].push_back(parse(R"({"role":"user","content":5})"));
       },
       "INVALID_MESSAGES"},
      {"assistant without content but tool calls",
       [](JsonValue& r) { r["messages"][0] = parse(R"({"role":"assistant","tool_calls":[]})"); },
       "ok"},
      {"assistant null content and tool calls",
       [](JsonValue& r) {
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

TEST(ValidateChatRequest, ImagesAreInlineOnlyAndFromUsers) {
  const std::string png = "data:image/png;base64,iVBORw0KGgo=";
  run({
      {"png", [&](JsonValue& r) { r["messages"][0] = image_message(png); }, "ok"},
      {"jpeg",
       [](JsonValue& r) { r["messages"][0] = image_message("data:image/jpeg;base64,/9j/"); }, "ok"},
      {"webp",
       [](JsonValue& r) { r["messages"][0] = image_message("data:image/webp;base64,UklG"); }, "ok"},
      {"detail and other members are not examined",
       [&](JsonValue& r) {
         r["messages"][0] = image_message(png);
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
         r["messages"][0] = parse(R"({"role":"user","content":[{"type":"image_url"}]})");
       },
       "INVALID_IMAGE"},
      {"image_url a text",
       [](JsonValue& r) {
         r["messages"][0] = parse(
             R"({"role":"user","content":[{"type":"image_url","image_url":"data:image/png;base64,AA"}]})");
       },
       "INVALID_IMAGE"},
      {"url not a text",
       [](JsonValue& r) {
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

TEST(ValidateChatRequest, SamplingAndLimits) {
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
         r["max_tokens"] = 5;
         r["max_completion_tokens"] = 5;
       },
       "CONFLICTING_PARAMETERS"},
      // A broken limit is reported as such, not as a conflict.
      {"both limits, one broken",
       [](JsonValue& r) {
         r["max_tokens"] = 5;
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

TEST(ValidateChatRequest, ReasoningEffort) {
  for (const char* effort : {"none", "minimal", "low", "medium", "high", "xhigh", "max"}) {
    JsonValue request = minimal_request();
    request["reasoning_effort"] = effort;
    EXPECT_EQ(verdict(validate_chat_request(request)), "ok") << effort;
    request["chat_template_kwargs"] = JsonValue::object();
    EXPECT_EQ(verdict(validate_chat_request(request)), "CONFLICTING_PARAMETERS") << effort;
  }
  run({
      {"unknown effort", [](JsonValue& r) { r["reasoning_effort"] = "extreme"; },
       "INVALID_REASONING_EFFORT"},
      {"upper case", [](JsonValue& r) { r["reasoning_effort"] = "High"; },
       "INVALID_REASONING_EFFORT"},
      {"null", [](JsonValue& r) { r["reasoning_effort"] = nullptr; }, "INVALID_REASONING_EFFORT"},
      {"invalid effort with kwargs",
       [](JsonValue& r) {
         r["reasoning_effort"] = 3;
         r["chat_template_kwargs"] = JsonValue::object();
       },
       "INVALID_REASONING_EFFORT"},
  });
}

TEST(ValidateChatRequest, StopTextsAndStreamOptions) {
  JsonValue sixteen = JsonValue::array();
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
         r["stop"] = sixteen;
         r["stop"].push_back("s");
       },
       "INVALID_STOP"},
      {"stop empty list", [](JsonValue& r) { r["stop"] = JsonValue::array(); }, "INVALID_STOP"},
      {"stop list with empty text", [](JsonValue& r) { r["stop"] = parse(R"(["a",""])"); },
       "INVALID_STOP"},
      {"stop list with 257 bytes",
       [](JsonValue& r) {
         r["stop"] = JsonValue::array({"a", std::string(257, 's')});
       },
       "INVALID_STOP"},
      {"stop number", [](JsonValue& r) { r["stop"] = 1; }, "INVALID_STOP"},
      {"options with stream",
       [](JsonValue& r) {
         r["stream"] = true;
         r["stream_options"] = parse(R"({"include_usage":false})");
       },
       "ok"},
      {"empty options with stream",
       [](JsonValue& r) {
         r["stream"] = true;
         r["stream_options"] = JsonValue::object();
       },
       "ok"},
      {"options without stream",
       [](JsonValue& r) { r["stream_options"] = parse(R"({"include_usage":true})"); },
       "INVALID_STREAM_OPTIONS"},
      {"options with stream false",
       [](JsonValue& r) {
         r["stream"] = false;
         r["stream_options"] = JsonValue::object();
       },
       "INVALID_STREAM_OPTIONS"},
      {"options with another key",
       [](JsonValue& r) {
         r["stream"] = true;
         r["stream_options"] = parse(R"({"include_obfuscation":true})");
       },
       "INVALID_STREAM_OPTIONS"},
      {"include_usage not boolean",
       [](JsonValue& r) {
         r["stream"] = true;
         r["stream_options"] = parse(R"({"include_usage":"yes"})");
       },
       "INVALID_STREAM_OPTIONS"},
  });
}

TEST(ValidateChatRequest, Tools) {
  run({
      {"128 tools", [](JsonValue& r) { r["tools"] = tools(128); }, "ok"},
      {"129 tools", [](JsonValue& r) { r["tools"] = tools(129); }, "INVALID_TOOLS"},
      {"no tools", [](JsonValue& r) { r["tools"] = JsonValue::array(); }, "INVALID_TOOLS"},
      {"tools object", [](JsonValue& r) { r["tools"] = JsonValue::object(); }, "INVALID_TOOLS"},
      {"tool not an object", [](JsonValue& r) { r["tools"] = parse("[1]"); }, "INVALID_TOOLS"},
      {"name 64 bytes",
       [](JsonValue& r) { r["tools"] = JsonValue::array({tool(std::string(64, 'n'))}); }, "ok"},
      {"name 65 bytes",
       [](JsonValue& r) { r["tools"] = JsonValue::array({tool(std::string(65, 'n'))}); },
       "INVALID_TOOLS"},
      {"name with dot", [](JsonValue& r) { r["tools"] = JsonValue::array({tool("a.b")}); },
       "INVALID_TOOLS"},
      {"name empty", [](JsonValue& r) { r["tools"] = JsonValue::array({tool("")}); },
       "INVALID_TOOLS"},
      {"name with all allowed characters",
       [](JsonValue& r) { r["tools"] = JsonValue::array({tool("Get_time-2")}); }, "ok"},
      {"same name twice",
       [](JsonValue& r) {
         r["tools"] = JsonValue::array({tool("a"), tool("b"), tool("a")});
       },
       "INVALID_TOOLS"},
      {"names differing in case",
       [](JsonValue& r) {
         r["tools"] = JsonValue::array({tool("a"), tool("A")});
       },
       "ok"},
      {"type missing", [](JsonValue& r) { r["tools"] = parse(R"([{"function":{"name":"a"}}])"); },
       "INVALID_TOOLS"},
      {"type other",
       [](JsonValue& r) { r["tools"] = parse(R"([{"type":"code","function":{"name":"a"}}])"); },
       "INVALID_TOOLS"},
      {"function missing", [](JsonValue& r) { r["tools"] = parse(R"([{"type":"function"}])"); },
       "INVALID_TOOLS"},
      {"extra tool key",
       [](JsonValue& r) {
         r["tools"] = JsonValue::array({tool("a")});
         r["tools"][0]["cache"] = true;
       },
       "INVALID_TOOLS"},
      {"extra function key",
       [](JsonValue& r) {
         r["tools"] = JsonValue::array({tool("a")});
         r["tools"][0]["function"]["examples"] = JsonValue::array();
       },
       "INVALID_TOOLS"},
      {"all function keys",
       [](JsonValue& r) {
         r["tools"] = parse(R"([{"type":"function","function":{"name":"a","description":"d",
             "parameters":{"type":"object","properties":{"x":{"$ref":"#/$defs/x"}}},
             "strict":true}}])");
       },
       "ok"},
      {"description number",
       [](JsonValue& r) {
         r["tools"] = JsonValue::array({tool("a")});
         r["tools"][0]["function"]["description"] = 1;
       },
       "INVALID_TOOLS"},
      {"strict text",
       [](JsonValue& r) {
         r["tools"] = JsonValue::array({tool("a")});
         r["tools"][0]["function"]["strict"] = "true";
       },
       "INVALID_TOOLS"},
      {"parameters array",
       [](JsonValue& r) {
         r["tools"] = JsonValue::array({tool("a")});
         r["tools"][0]["function"]["parameters"] = JsonValue::array();
       },
       "INVALID_TOOLS"},
      {"remote reference in parameters",
       [](JsonValue& r) {
         r["tools"] = JsonValue::array({tool("a")});
         r["tools"][0]["function"]["parameters"] =
             parse(R"({"$ref":"https://example.com/schema.json"})");
       },
       "INVALID_TOOLS"},
      {"parameters 64 levels deep",
       [](JsonValue& r) {
         r["tools"] = JsonValue::array({tool("a")});
         r["tools"][0]["function"]["parameters"] = nested_schema(64);
       },
       "ok"},
      {"parameters 65 levels deep",
       [](JsonValue& r) {
         r["tools"] = JsonValue::array({tool("a")});
         r["tools"][0]["function"]["parameters"] = nested_schema(65);
       },
       "INVALID_TOOLS"},
  });
}

TEST(ValidateChatRequest, ToolChoice) {
  run({
      {"none without tools", [](JsonValue& r) { r["tool_choice"] = "none"; }, "ok"},
      {"auto without tools", [](JsonValue& r) { r["tool_choice"] = "auto"; },
       "INVALID_TOOL_CHOICE"},
      {"function without tools",
       [](JsonValue& r) {
         r["tool_choice"] = parse(R"({"type":"function","function":{"name":"a"}})");
       },
       "INVALID_TOOL_CHOICE"},
      {"auto",
       [](JsonValue& r) {
         r["tools"] = tools(2);
         r["tool_choice"] = "auto";
       },
       "ok"},
      {"required",
       [](JsonValue& r) {
         r["tools"] = tools(2);
         r["tool_choice"] = "required";
       },
       "ok"},
      {"other word",
       [](JsonValue& r) {
         r["tools"] = tools(2);
         r["tool_choice"] = "any";
       },
       "INVALID_TOOL_CHOICE"},
      {"declared function",
       [](JsonValue& r) {
         r["tools"] = tools(2);
         r["tool_choice"] = parse(R"({"type":"function","function":{"name":"t1"}})");
       },
       "ok"},
      {"undeclared function",
       [](JsonValue& r) {
         r["tools"] = tools(2);
         r["tool_choice"] = parse(R"({"type":"function","function":{"name":"t2"}})");
       },
       "INVALID_TOOL_CHOICE"},
      {"function name in another case",
       [](JsonValue& r) {
         r["tools"] = JsonValue::array({tool("get")});
         r["tool_choice"] = parse(R"({"type":"function","function":{"name":"GET"}})");
       },
       "INVALID_TOOL_CHOICE"},
      {"object of another type",
       [](JsonValue& r) {
         r["tools"] = tools(1);
         r["tool_choice"] = parse(R"({"type":"tool","function":{"name":"t0"}})");
       },
       "INVALID_TOOL_CHOICE"},
      {"null", [](JsonValue& r) { r["tool_choice"] = nullptr; }, "INVALID_TOOL_CHOICE"},
  });
}

TEST(ValidateChatRequest, ResponseFormat) {
  run({
      {"text", [](JsonValue& r) { r["response_format"] = parse(R"({"type":"text"})"); }, "ok"},
      {"json_object",
       [](JsonValue& r) { r["response_format"] = parse(R"({"type":"json_object"})"); }, "ok"},
      {"json_schema",
       [](JsonValue& r) {
         r["response_format"] = parse(
             R"({"type":"json_schema","json_schema":{"name":"n","strict":true,"schema":{"type":"object"}}})");
       },
       "ok"},
      {"json_schema 64 levels",
       [](JsonValue& r) {
         r["response_format"] = parse(R"({"type":"json_schema","json_schema":{"name":"n"}})");
         r["response_format"]["json_schema"]["schema"] = nested_schema(64);
       },
       "ok"},
      {"json_schema 65 levels",
       [](JsonValue& r) {
         r["response_format"] = parse(R"({"type":"json_schema","json_schema":{"name":"n"}})");
         r["response_format"]["json_schema"]["schema"] = nested_schema(65);
       },
       "INVALID_RESPONSE_FORMAT"},
      {"json_schema without name",
       [](JsonValue& r) {
         r["response_format"] = parse(R"({"type":"json_schema","json_schema":{"schema":{}}})");
       },
       "INVALID_RESPONSE_FORMAT"},
      {"json_schema without schema",
       [](JsonValue& r) {
         r["response_format"] = parse(R"({"type":"json_schema","json_schema":{"name":"n"}})");
       },
       "INVALID_RESPONSE_FORMAT"},
      {"json_schema missing",
       [](JsonValue& r) { r["response_format"] = parse(R"({"type":"json_schema"})"); },
       "INVALID_RESPONSE_FORMAT"},
      {"schema with a relative reference",
       [](JsonValue& r) {
         r["response_format"] = parse(
             R"({"type":"json_schema","json_schema":{"name":"n","schema":{"items":[{"$ref":"other.json#/a"}]}}})");
       },
       "INVALID_RESPONSE_FORMAT"},
      {"other key",
       [](JsonValue& r) { r["response_format"] = parse(R"({"type":"text","schema":{}})"); },
       "INVALID_RESPONSE_FORMAT"},
      {"other type", [](JsonValue& r) { r["response_format"] = parse(R"({"type":"xml"})"); },
       "INVALID_RESPONSE_FORMAT"},
      {"type missing", [](JsonValue& r) { r["response_format"] = JsonValue::object(); },
       "INVALID_RESPONSE_FORMAT"},
      {"text", [](JsonValue& r) { r["response_format"] = "json"; }, "INVALID_RESPONSE_FORMAT"},
  });
}

TEST(CheckLocalSchema, DepthAndReferences) {
  EXPECT_TRUE(check_local_schema(nested_schema(64)));
  EXPECT_FALSE(check_local_schema(nested_schema(65)));
  // A scalar at level 65 fails too; arrays count as levels.
  JsonValue deep = 1;
  for (int k = 0; k < 65; ++k)
    deep = JsonValue::array({deep});
  EXPECT_FALSE(check_local_schema(deep));
  EXPECT_TRUE(check_local_schema(deep[0]));
  EXPECT_TRUE(check_local_schema(parse(R"({"$ref":"#"})")));
  EXPECT_TRUE(check_local_schema(parse(R"({"a":[{"$ref":"#/definitions/a"}]})")));
  EXPECT_FALSE(check_local_schema(parse(R"({"$ref":""})")));
  EXPECT_FALSE(check_local_schema(parse(R"({"$ref":1})")));
  EXPECT_FALSE(check_local_schema(parse(R"({"$ref":"/abs#"})")));
  EXPECT_FALSE(check_local_schema(parse(R"({"a":{"$ref":"file:///etc/passwd"}})")));
  // Only the exact key is a reference.
  EXPECT_TRUE(check_local_schema(parse(R"({"$REF":"https://example.com"})")));
  EXPECT_TRUE(check_local_schema(parse(R"("a text")")));
}

std::string metadata_verdict(const char* text) {
  const JsonValue value = parse(text);
  const auto result = validate_request_metadata(&value);
  if (!result) return result.error().code;
  if (!*result) return "none";
  const RequestMetadata& m = **result;
  std::string out = "application=" + m.application.value_or("-");
  out += " category=";
  out += m.category ? std::string(json::spelling(*m.category)) : "-";
  return out;
}

TEST(ValidateRequestMetadata, Cases) {
  EXPECT_EQ(validate_request_metadata(nullptr), std::nullopt);
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"null", "none"},
      {"{}", "none"},
      {R"({"category":"unspecified"})", "none"},
      {R"({"application":null,"category":null})", "none"},
      {R"({"application":"   "})", "none"},
      {R"({"application":"  Notes  ","category":"summary"})", "application=Notes category=summary"},
      {R"({"application":"\u00a0Notes\u3000"})", "application=Notes category=-"},
      {R"({"category":"analysis"})", "application=- category=analysis"},
      {R"({"application":"Notes","category":"unspecified"})", "application=Notes category=-"},
      {R"(["Notes","conversation"])", "application=Notes category=conversation"},
      {R"({"application":"a/b"})", "INVALID_CLIENT_METADATA"},
      {R"({"application":"a\\b"})", "INVALID_CLIENT_METADATA"},
      {R"({"application":"a\u0007b"})", "INVALID_CLIENT_METADATA"},
      {R"({"application":"a\u0085"})", "INVALID_CLIENT_METADATA"},
      // A trailing line feed is a control character, even though trimming would drop it.
      {R"({"application":"Notes\n"})", "INVALID_CLIENT_METADATA"},
      {R"({"application":1})", "INVALID_CLIENT_METADATA"},
      {R"({"category":"Summary"})", "INVALID_CLIENT_METADATA"},
      {R"({"category":"chat"})", "INVALID_CLIENT_METADATA"},
      {R"({"application":"x","user":"u"})", "INVALID_CLIENT_METADATA"},
      {R"("Notes")", "INVALID_CLIENT_METADATA"},
      {"[]", "INVALID_CLIENT_METADATA"},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(metadata_verdict(text), expected) << text;
}

TEST(ValidateRequestMetadata, ApplicationLengthsAfterTrimming) {
  const auto verdict_for = [](const std::string& application) {
    JsonValue value = JsonValue::object();
    value["application"] = application;
    const auto result = validate_request_metadata(&value);
    return result.has_value();
  };
  EXPECT_TRUE(verdict_for(std::string(64, 'a')));
  EXPECT_FALSE(verdict_for(std::string(65, 'a')));
  EXPECT_TRUE(verdict_for("  " + std::string(64, 'a') + "  "));  // spaces are trimmed first
  std::string e64;
  for (int k = 0; k < 64; ++k)
    e64 += "\xC3\xA9";  // 64 characters, 128 bytes
  EXPECT_TRUE(verdict_for(e64));
  EXPECT_FALSE(verdict_for(e64 + "a"));  // 65 characters
  std::string euro43;
  for (int k = 0; k < 43; ++k)
    euro43 += "\xE2\x82\xAC";  // 43 characters, 129 bytes
  EXPECT_FALSE(verdict_for(euro43));
}

TEST(ResolveProvenance, Cases) {
  using V = ApplicationVerification;
  const RequestMetadata notes{"Notes", Category::summary};
  const RequestMetadata category_only{std::nullopt, Category::analysis};

  EXPECT_EQ(resolve_provenance("Notes", notes),
            (Provenance{"Notes", V::verified, Category::summary}));
  // The stored key name is kept untrimmed; only the comparison trims it.
  EXPECT_EQ(resolve_provenance(" Notes\t", notes),
            (Provenance{" Notes\t", V::verified, Category::summary}));
  EXPECT_EQ(resolve_provenance("notes", notes).error().code, "APPLICATION_IDENTITY_MISMATCH");
  EXPECT_EQ(resolve_provenance("Other", category_only),
            (Provenance{"Other", V::verified, Category::analysis}));
  EXPECT_EQ(resolve_provenance("Other", std::nullopt),
            (Provenance{"Other", V::verified, Category::unspecified}));
  EXPECT_EQ(resolve_provenance(std::nullopt, notes),
            (Provenance{"Notes", V::declared, Category::summary}));
  EXPECT_EQ(resolve_provenance(std::nullopt, category_only),
            (Provenance{std::nullopt, V::unknown, Category::analysis}));
  EXPECT_EQ(resolve_provenance(std::nullopt, std::nullopt),
            (Provenance{std::nullopt, V::unknown, Category::unspecified}));
}

TEST(Provenance, StoredForm) {
  const Provenance p{"Notes", ApplicationVerification::declared, Category::conversation};
  EXPECT_EQ(json::write_json_compact(p),
            R"({"application":"Notes","application_verification":"declared",)"
            R"("category":"conversation"})");
  const auto back = json::read_json_bytes<Provenance>(
      R"({"category":"unspecified","application_verification":"unknown","later":1})");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back,
            (Provenance{std::nullopt, ApplicationVerification::unknown, Category::unspecified}));
}

TEST(CheckInputTokensRequest, EditsItsCopyAndHandsItOn) {
  std::optional<JsonValue> seen;
  const ResponsesTranslation translate = [&](JsonValue body) -> base::Result<JsonValue> {
    seen = body;
    return JsonValue("translated");
  };
  const auto answer = check_input_tokens_request(
      parse(R"({"model":"m","input":"hi","truncation":"disabled","text":{}})"), translate);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, JsonValue("translated"));
  ASSERT_TRUE(seen.has_value());
  EXPECT_FALSE(seen->contains("truncation"));
  EXPECT_EQ(seen->at("store"), JsonValue(false));
  EXPECT_EQ(seen->at("model"), JsonValue("m"));

  seen.reset();
  ASSERT_TRUE(
      check_input_tokens_request(parse(R"({"model":"m","input":[],"instructions":"i","tools":[],
                  "tool_choice":"auto","parallel_tool_calls":true,"reasoning":{},"text":{}})"),
                                 translate)
          .has_value());
  EXPECT_EQ(seen->at("store"), JsonValue(false));

  // The translation's refusal is the answer, unchanged.
  const ResponsesTranslation refusing = [](JsonValue) -> base::Result<JsonValue> {
    return base::fail("MODEL_NOT_INSTALLED", 404);
  };
  EXPECT_EQ(check_input_tokens_request(parse(R"({"model":"m"})"), refusing).error(),
            (base::Error{"MODEL_NOT_INSTALLED", 404}));
}

TEST(CheckInputTokensRequest, OwnRefusals) {
  bool called = false;
  const ResponsesTranslation translate = [&](JsonValue) -> base::Result<JsonValue> {
    called = true;
    return JsonValue();
  };
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"[]", "INVALID_REQUEST"},
      {R"("text")", "INVALID_REQUEST"},
      {R"({"model":"m","store":false})", "UNSUPPORTED_PARAMETER"},
      {R"({"model":"m","stream":true})", "UNSUPPORTED_PARAMETER"},
      {R"({"model":"m","max_output_tokens":5})", "UNSUPPORTED_PARAMETER"},
      {R"({"model":"m","truncation":"auto"})", "UNSUPPORTED_TRUNCATION"},
      {R"({"model":"m","truncation":null})", "UNSUPPORTED_TRUNCATION"},
  };
  for (const auto& [text, code] : cases) {
    const auto answer = check_input_tokens_request(parse(text), translate);
    ASSERT_FALSE(answer.has_value()) << text;
    EXPECT_EQ(answer.error(), (base::Error{code, 400})) << text;
  }
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace korvel::core

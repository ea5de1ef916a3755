// The chat-completion rules for tools, tool choice, response formats and their schemas.
#include "korvel/core/chat_request.hpp"

#include <gtest/gtest.h>

#include <string>

#include "chat_request_cases.hpp"
#include "korvel/base/json.hpp"

namespace korvel::core {
namespace {

using namespace chat_request_cases;

// A schema nested `levels` objects below its root: {"p":{"p":...{}}}.
JsonValue nested_schema(int levels) {
  // Built from the inside out: the empty object made here ends up innermost, and each pass wraps
  // one more object around it. The root is level 0, so levels = 2 gives {"p":{"p":{}}}, whose
  // innermost object sits at level 2.
  JsonValue schema = JsonValue::object();
  for (int k = 0; k < levels; ++k) {
    JsonValue outer = JsonValue::object();
    // The move hands the chain built so far to its new parent without copying it. It leaves
    // `schema` moved-from, so the assignment on the next line must follow before the next pass
    // reads it.
    outer["p"] = std::move(schema);
    schema = std::move(outer);
  }
  return schema;
}

// The smallest declaration the rules accept, given a valid name. The name is set after parsing
// rather than spliced into the JSON text, so a test can pass an empty or odd name without escaping
// it.
JsonValue tool(std::string name) {
  JsonValue t = parse(R"({"type":"function","function":{}})");
  t["function"]["name"] = std::move(name);
  return t;
}

// The names run from t0 to t(count-1) and are all different. That matters because a repeated name
// is itself refused: the 129-tool case has to fail on the count alone. The tool-choice cases also
// rely on this numbering.
JsonValue tools(std::size_t count) {
  JsonValue list = JsonValue::array();
  for (std::size_t k = 0; k < count; ++k)
    list.push_back(tool("t" + std::to_string(k)));
  return list;
}

// Each row holds a label, an edit to the request and the expected outcome, either "ok" or an error
// code. Limits are tested in pairs, the last accepted value beside the first refused one: 128 and
// 129 tools, names of 64 and 65 bytes, schemas 64 and 65 levels deep. An empty list is refused, so
// a request without tools has to leave the member out.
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
         // The repeat is not adjacent, so a check that compared only neighbouring names would miss
         // it.
         r["tools"] = JsonValue::array({tool("a"), tool("b"), tool("a")});
       },
       "INVALID_TOOLS"},
      {"names differing in case",
       [](JsonValue& r) {
         // Names are compared exactly, so "a" and "A" count as two tools.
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
         // Starting from an accepted tool leaves the member added next as the only reason for
         // refusal. The rows below are built the same way.
         r["tools"] = JsonValue::array({tool("a")});
         r["tools"][0]["cache"] = true;
       },
       "INVALID_TOOLS"},
      {"extra function key",
       [](JsonValue& r) {
         r["tools"] = JsonValue::array({tool("a")});
         // The function object is closed to unknown keys just like the tool object around it, and
         // an empty value does not excuse the key.
         r["tools"][0]["function"]["examples"] = JsonValue::array();
       },
       "INVALID_TOOLS"},
      {"all function keys",
       [](JsonValue& r) {
         // The reference points into $defs, which this schema does not have. It is still accepted,
         // because only the form of a reference is checked and its target is not looked up.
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
         // The word "true" is a string and is not converted to a boolean.
         r["tools"][0]["function"]["strict"] = "true";
       },
       "INVALID_TOOLS"},
      {"parameters array",
       [](JsonValue& r) {
         r["tools"] = JsonValue::array({tool("a")});
         // This needs a type rule of its own: check_local_schema accepts an array at the root, so
         // the depth and reference check alone would let it through.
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
         // Levels are counted from the parameters object itself, not from the request root, so the
         // members around it use up none of the 64.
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

// The choice is judged together with the tools list. "none" holds without tools, while "auto" or a
// named function needs a list to choose from. An explicit null is refused rather than treated as
// an absent member.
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
         // tools(2) declares t0 and t1, so t1 is the last name that can be chosen.
         r["tool_choice"] = parse(R"({"type":"function","function":{"name":"t1"}})");
       },
       "ok"},
      {"undeclared function",
       [](JsonValue& r) {
         r["tools"] = tools(2);
         // One past the last declared name: the form is right, and only the lookup fails.
         r["tool_choice"] = parse(R"({"type":"function","function":{"name":"t2"}})");
       },
       "INVALID_TOOL_CHOICE"},
      {"function name in another case",
       [](JsonValue& r) {
         r["tools"] = JsonValue::array({tool("get")});
         // The lookup is as exact as the duplicate check. If it ignored case, a choice could not
         // tell apart two tools named "a" and "A", which are allowed together.
         r["tool_choice"] = parse(R"({"type":"function","function":{"name":"GET"}})");
       },
       "INVALID_TOOL_CHOICE"},
      {"object of another type",
       [](JsonValue& r) {
         r["tools"] = tools(1);
         // t0 is declared, so the wrong type is the only reason for refusal.
         r["tool_choice"] = parse(R"({"type":"tool","function":{"name":"t0"}})");
       },
       "INVALID_TOOL_CHOICE"},
      {"null", [](JsonValue& r) { r["tool_choice"] = nullptr; }, "INVALID_TOOL_CHOICE"},
  });
}

// The value must be an object with a known type, and a bare string is refused. Only json_schema
// carries a second member, in which name and schema are required and strict may be left out.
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
         // Without a schema this value would be refused, so the next line has to add one before
         // the depth limit can be what the row tests.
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
         // The reference sits in an object inside an array, so the search must descend through
         // both. It does contain a '#', but the text before it names another document.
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
  // Wraps the scalar in 65 arrays. The outermost is level 0 and the innermost level 64, which puts
  // the 1 at level 65.
  for (int k = 0; k < 65; ++k)
    deep = JsonValue::array({deep});
  EXPECT_FALSE(check_local_schema(deep));
  // Dropping the outermost array lifts the scalar to level 64, the deepest level allowed.
  EXPECT_TRUE(check_local_schema(deep[0]));
  EXPECT_TRUE(check_local_schema(parse(R"({"$ref":"#"})")));
  EXPECT_TRUE(check_local_schema(parse(R"({"a":[{"$ref":"#/definitions/a"}]})")));
  EXPECT_FALSE(check_local_schema(parse(R"({"$ref":""})")));
  // A reference that is not a string is refused, not skipped.
  EXPECT_FALSE(check_local_schema(parse(R"({"$ref":1})")));
  // The '#' has to be the first character; finding one later in the text is not enough.
  EXPECT_FALSE(check_local_schema(parse(R"({"$ref":"/abs#"})")));
  EXPECT_FALSE(check_local_schema(parse(R"({"a":{"$ref":"file:///etc/passwd"}})")));
  // Only the exact key is a reference.
  EXPECT_TRUE(check_local_schema(parse(R"({"$REF":"https://example.com"})")));
  // A scalar root passes because this function looks only at depth and references. Whether a
  // schema must be an object is for the rules around it to decide.
  EXPECT_TRUE(check_local_schema(parse(R"("a text")")));
}

}  // namespace
}  // namespace korvel::core

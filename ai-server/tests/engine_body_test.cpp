// The engine body made from a checked chat request, compared as exact compact text so that
// member order (a removed member's place taken by the last one) counts too.
#include "korvel/server/capability_knowledge/engine_body.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace korvel::server::capability_knowledge {
namespace {

namespace json = base::json;
using json::JsonValue;

JsonValue parse(std::string_view text) {
  return json::read_json_bytes<JsonValue>(text).value();
}

// Removal moves the last member into the gap, and the new limit goes at the end. With
// context_window first of three, messages takes its place ahead of model, then max_tokens 1024 is
// appended because the request set no limit. A request that is an array or a string comes back
// unchanged, even with a limit nested inside.
TEST(BuildEngineBody, Table) {
  const struct {
    std::string_view request, body;
  } cases[] = {
      {R"({"model":"m","max_completion_tokens":500,"stream":true})",
       R"({"model":"m","stream":true,"max_tokens":500})"},
      {R"({"model":"m","max_tokens":300})", R"({"model":"m","max_tokens":300})"},
      {R"({"reasoning_effort":"none","model":"m"})",
       R"({"reasoning_effort":"none","model":"m","chat_template_kwargs":{"enable_thinking":false},"max_tokens":1024})"},
      {R"({"chat_template_kwargs":{"enable_thinking":false},"model":"m"})",
       R"({"chat_template_kwargs":{"enable_thinking":false},"model":"m","max_tokens":1024})"},
      {R"({"context_window":8192,"model":"m","messages":[]})",
       R"({"messages":[],"model":"m","max_tokens":1024})"},
      {R"([1,{"max_completion_tokens":2}])", R"([1,{"max_completion_tokens":2}])"},
      {R"("text")", R"("text")"},
  };
  for (const auto& c : cases) {
    const JsonValue request = parse(c.request);
    // Taken before the call, so the second check shows that building the body leaves the caller's
    // request as it was.
    const JsonValue copy = request;
    EXPECT_EQ(json::write_json_compact(build_engine_body(std::nullopt, request)), c.body)
        << c.request;
    EXPECT_EQ(request, copy) << c.request;
  }
  // Each of these levels switches thinking on; in the table above, "none" switches it off.
  for (const char* effort : {"minimal", "low", "medium", "high", "xhigh", "max"}) {
    JsonValue request = parse(R"({"model":"m"})");
    request["reasoning_effort"] = effort;
    EXPECT_EQ(build_engine_body(std::nullopt, request)["chat_template_kwargs"],
              parse(R"({"enable_thinking":true})"))
        << effort;
  }
  // An effort that is not a string still counts as one given, so thinking is on.
  EXPECT_EQ(
      build_engine_body(std::nullopt, parse(R"({"reasoning_effort":1})"))["chat_template_kwargs"],
      parse(R"({"enable_thinking":true})"));
}

// Zero is a valid budget and is kept. A negative number, a number written as a string, or a
// request that is not an object gives the default instead of an error.
TEST(BuildEngineBody, OutputBudget) {
  const struct {
    std::string_view request;
    std::uint64_t budget;
  } cases[] = {
      {R"({})", default_output_tokens},
      {R"({"max_tokens":7})", 7},
      {R"({"max_completion_tokens":9})", 9},
      {R"({"max_tokens":0})", 0},
      {R"({"max_tokens":-1})", default_output_tokens},
      {R"({"max_tokens":"5"})", default_output_tokens},
      {R"([])", default_output_tokens},
  };
  for (const auto& c : cases)
    EXPECT_EQ(output_budget(parse(c.request)), c.budget) << c.request;
}

}  // namespace
}  // namespace korvel::server::capability_knowledge

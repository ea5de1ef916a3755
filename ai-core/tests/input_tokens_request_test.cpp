// The count pre-check of a Responses input-token request.
#include "korvel/core/chat_request.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

#include "chat_request_cases.hpp"
#include "korvel/base/json.hpp"

namespace korvel::core {
namespace {

using namespace chat_request_cases;

TEST(CheckInputTokensRequest, EditsItsCopyAndHandsItOn) {
  std::optional<JsonValue> seen;
  const ResponsesTranslation translate = [&](JsonValue body) -> base::Result<JsonValue> {
    // Keeps a copy of the body as the translation receives it, so the edits made before the call
    // can be inspected afterwards.
    seen = body;
    return JsonValue("translated");
  };
  // Here "disabled" is accepted and then removed: model, input, truncation, text becomes model,
  // input, text, and store is appended.
  const auto answer = check_input_tokens_request(
      parse(R"({"model":"m","input":"hi","truncation":"disabled","text":{}})"), translate);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, JsonValue("translated"));
  ASSERT_TRUE(seen.has_value());
  // The last member takes the place of the removed one; `store` comes last.
  EXPECT_EQ(json::write_json_compact(*seen),
            R"({"model":"m","input":"hi","text":{},"store":false})");

  // Clears the body of the first call, so the check on `store` below cannot pass on old data.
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
  // The body has no input, yet it reaches the translation, so this check leaves that member to it.
  // The 404 also survives, although the function's own refusals use 400.
  EXPECT_EQ(check_input_tokens_request(parse(R"({"model":"m"})"), refusing).error(),
            (base::Error{"MODEL_NOT_INSTALLED", 404}));
}

TEST(CheckInputTokensRequest, OwnRefusals) {
  // Shared by all rows and read once after the loop: a single refused request reaching the
  // translation would set it.
  bool called = false;
  const ResponsesTranslation translate = [&](JsonValue) -> base::Result<JsonValue> {
    called = true;
    return JsonValue();
  };
  // `store` is refused even with the value the function would add itself. A null truncation does
  // not count as absent.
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
    // ASSERT stops here if a request was accepted, since the next line reads an error that would
    // not exist.
    ASSERT_FALSE(answer.has_value()) << text;
    EXPECT_EQ(answer.error(), (base::Error{code, 400})) << text;
  }
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace korvel::core

// Requests to a running engine and prompt counting, against the stand-in (fixed answers at the
// edges of the reply limits, refusals, malformed counts) and the real engine (both counting
// routes as it really answers them); and the image checks and count-reply reading that the
// counting relies on.
#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "korvel/server/capability_knowledge/engine_body.hpp"
#include "korvel/server/engine/engine_requests.hpp"
#include "korvel/server/engine/input_tokens.hpp"

namespace korvel::server::engine {
namespace {

using base::json::JsonValue;
using fixtures::EngineFixture;
using fixtures::InstalledOptions;
using fixtures::parse;

// Twelve base64 characters with one `=` make exactly the eight bytes of the signature, with no
// picture after them. The first case below passes with this, so the image check does not ask for a
// complete image.
const std::string png = "data:image/png;base64,iVBORw0KGgo=";  // the PNG signature
const std::string jpeg = "data:image/jpeg;base64,/9j/";        // FF D8 FF

// Both arguments are pasted in unescaped. `detail_member` follows the closing quote of the URL, so
// it must begin with a comma, and a backslash and n in `url` become a line break once parsed. The
// text part `what` comes first and the image second; later tests reach for the image at index 1
// and use `what` as a marker.
JsonValue image_request(const std::string& url, const std::string& detail_member = "") {
  return parse(
      R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"what"},)"
      R"({"type":"image_url","image_url":{"url":")" +
      url + "\"" + detail_member + "}}]}]}");
}

// `text` with spaces after it, `size` bytes in all.
std::string padded(std::string text, std::size_t size) {
  // `resize` would cut a longer text, so `size` must be at least its length. White space after a
  // JSON document is allowed, so the document stays valid and just its length changes.
  text.resize(size, ' ');
  return text;
}

const JsonValue text_request =
    parse(R"({"model":"m","messages":[{"role":"user","content":"Hello there"}]})");

TEST(EngineCounting, ImageChecks) {
  const std::string marker = "<__media__>";
  // An empty `code` means the request passes. The marker must be non-empty and must not occur in
  // the request, and this comes before the image itself: with the marker appended the URL is no
  // longer good base64, yet the answer is the ambiguous marker. The image must be a data URL of
  // type `image/png` or `image/jpeg`, in padded base64 without line breaks, and its bytes must
  // begin as the named type does: JPEG bytes under `image/png` are refused.
  const struct {
    JsonValue request;
    std::string marker;
    std::optional<std::string> code;
  } cases[] = {
      {image_request(png), marker, std::nullopt},
      {image_request(jpeg, R"(,"detail":"auto")"), marker, std::nullopt},
      {image_request(png), "", "AMBIGUOUS_IMAGE_MARKER"},
      {image_request(png + "<__media__>"), marker, "AMBIGUOUS_IMAGE_MARKER"},
      {text_request, marker, "UNSUPPORTED_IMAGE_COUNT"},
      {image_request(png, R"(,"detail":"high")"), marker, "UNSUPPORTED_IMAGE_DETAIL"},
      {image_request(png, R"(,"detail":null)"), marker, "UNSUPPORTED_IMAGE_DETAIL"},
      {image_request("data:image/jpg;base64,/9j/"), marker, "INVALID_IMAGE"},
      {image_request("data:image/png;base64,"), marker, "INVALID_IMAGE"},
      {image_request("data:image/png;base64,iVBORw0KGgo"), marker, "INVALID_IMAGE"},
      {image_request("data:image/png;base64,iVBORw0K\\nGgo="), marker, "INVALID_IMAGE"},
      {image_request("data:image/png;base64,/9j/"), marker, "INVALID_IMAGE"},
      {image_request("https://example.com/cat.png"), marker, "INVALID_IMAGE"},
  };
  for (const auto& c : cases) {
    const auto checked = check_message_images(c.request, c.marker);
    EXPECT_EQ(checked ? std::nullopt : std::optional(checked.error().code), c.code)
        << c.request.dump();
    if (!checked) {
      EXPECT_EQ(checked.error().status, 400);
    }
  }
  // Five images over two messages; an image_url given as a plain text.
  JsonValue five = image_request(png);
  // The loop leaves four images in the first message, and copying that message makes eight over
  // the two.
  for (int k = 0; k < 3; ++k)
    five["messages"][0]["content"].push_back(five["messages"][0]["content"][1]);
  five["messages"].push_back(five["messages"][0]);
  EXPECT_EQ(check_message_images(five, marker).error().code, "UNSUPPORTED_IMAGE_COUNT");
  JsonValue plain = image_request(png);
  plain["messages"][0]["content"][1]["image_url"] = png;
  EXPECT_EQ(check_message_images(plain, marker).error().code, "INVALID_IMAGE");

  // Nesting: 64 levels below the top pass, 65 count as holding the marker.
  const auto nested = [](int levels) {
    JsonValue value = "leaf";
    for (int k = 0; k < levels; ++k)
      value = JsonValue::array({std::move(value)});
    return value;
  };
  EXPECT_TRUE(json_free_of_marker(nested(64), marker));
  // The leaf holds no marker; a value nested too deep is refused rather than passed.
  EXPECT_FALSE(json_free_of_marker(nested(65), marker));
  // Member names are searched as well as values.
  EXPECT_FALSE(json_free_of_marker(parse(R"({"a<__media__>b":1})"), marker));
}

TEST(EngineCounting, CountReplies) {
  // Counts run from 1 to 9007199254740991, which is 2^53-1; one more is refused, as are 0 and 1.0.
  // The `object` text must match to the last character, here failing on one space, and a repeated
  // key is refused even with equal values. Trailing spaces count towards the 65536 bytes a reply
  // may have.
  const struct {
    std::string reply;
    std::optional<std::uint64_t> count;
  } cases[] = {
      {R"({"input_tokens":9007199254740991,"object":"response.input_tokens"})", 9007199254740991},
      {R"({"object":"response.input_tokens","input_tokens":1}  )", 1},
      {R"({"input_tokens":9007199254740992,"object":"response.input_tokens"})", std::nullopt},
      {R"({"input_tokens":0,"object":"response.input_tokens"})", std::nullopt},
      {R"({"input_tokens":-1,"object":"response.input_tokens"})", std::nullopt},
      {R"({"input_tokens":1.0,"object":"response.input_tokens"})", std::nullopt},
      {R"({"input_tokens":3,"object":"response.input_tokens "})", std::nullopt},
      {R"({"input_tokens":3,"input_tokens":3,"object":"response.input_tokens"})", std::nullopt},
      {R"([3])", std::nullopt},
      {"", std::nullopt},
      {padded(R"({"input_tokens":3,"object":"response.input_tokens"})", 65536), 3},
      {padded(R"({"input_tokens":3,"object":"response.input_tokens"})", 65537), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto read = read_input_tokens_reply(c.reply);
    if (!c.count) {
      EXPECT_EQ(read, base::fail("COUNT_UNAVAILABLE", 503)) << c.reply;
      continue;
    }
    ASSERT_TRUE(read) << c.reply;
    EXPECT_EQ(input_tokens_object(*read), *c.count);
  }
}

class EngineRequests : public ::testing::Test {
 protected:
  EngineRequests() {
    InstalledOptions options;
    options.projector = true;
    f.emplace(options);
    // The `ASSERT` macros return from the function, which a constructor does not allow, hence the
    // throw. Google Test reports the exception as a failure and skips the test body.
    if (!f->start_engine(f->target())) throw std::runtime_error("the stand-in did not start");
  }

  // Fixed answers by route, in place of the stand-in's own.
  void routes(const JsonValue& answers) {
    JsonValue knobs = JsonValue::object();
    knobs["routes"] = answers;
    f->installed.set_knobs(knobs);
  }

  base::Result<JsonValue> post(const std::string& path, const JsonValue& body) {
    return f->with_slot(
        [&](EngineSlot& slot) { return engine_post_json(path, slot, f->state->engines, body); });
  }
  base::Result<std::uint64_t> count(const JsonValue& request) {
    const auto target = f->target();
    // Outlives the coroutine, which holds it by reference.
    const JsonValue body = capability_knowledge::build_engine_body(target.knowledge, request);
    return f->with_slot(
        [&](EngineSlot& slot) { return count_prompt_tokens(slot, f->state->engines, body); });
  }
  std::vector<std::string> paths() const {
    // Health checks are logged too; leaving them out keeps the list to the counting requests, so
    // that it can be compared whole.
    std::vector<std::string> out;
    for (const auto& entry : f->logged("path"))
      if (entry["path"] != "/health") out.push_back(entry["path"]);
    return out;
  }

  std::optional<EngineFixture> f;
};

TEST_F(EngineRequests, CountsThroughTheTemplateOrTheInputTokenRoute) {
  const auto counted = count(text_request);
  ASSERT_TRUE(counted);
  EXPECT_GT(*counted, 0u);
  EXPECT_EQ(paths(), (std::vector<std::string>{"/apply-template", "/tokenize"}));
  const auto requests = f->logged("body");
  // The template is asked for the generation prompt, in place of a false given.
  JsonValue off = text_request;
  off["add_generation_prompt"] = false;
  off["max_completion_tokens"] = 7;
  ASSERT_TRUE(count(off));
  // The first count logged bodies 0 and 1, so this count's template request is body 2 and its
  // tokenize request body 3. `max_completion_tokens` goes out as `max_tokens`.
  const JsonValue sent = f->logged("body").at(2)["body"];
  EXPECT_EQ(base::json::write_json_compact(sent),
            R"({"model":"m","messages":[{"role":"user","content":"Hello there"}],)"
            R"("add_generation_prompt":true,"max_tokens":7})");
  const JsonValue tokenize = f->logged("body").at(3)["body"];
  EXPECT_EQ(tokenize["add_special"], true);
  EXPECT_EQ(tokenize["parse_special"], true);
  EXPECT_TRUE(tokenize["content"].is_string());

  // An image takes the other way: `/props` is asked first for vision support and the marker, then
  // the engine counts the request itself.
  const auto with_image = count(image_request(png));
  ASSERT_TRUE(with_image) << with_image.error().code;
  EXPECT_GT(*with_image, 0u);
  const auto all = paths();
  EXPECT_EQ(std::vector<std::string>(all.end() - 2, all.end()),
            (std::vector<std::string>{"/props", "/v1/chat/completions/input_tokens"}));
}

TEST_F(EngineRequests, CountRefusals) {
  const struct {
    const char* name;
    const char* routes;
    bool image;
    base::Error error;
  } cases[] = {
      {"no vision",
       R"({"/props":{"json":{"modalities":{"vision":false},"media_marker":"<m>"}}})",
       true,
       {"VISION_UNAVAILABLE", 400}},
      {"no marker",
       R"({"/props":{"json":{"modalities":{"vision":true}}}})",
       true,
       {"COUNT_UNAVAILABLE", 503}},
      {"props missing",
       R"({"/props":{"status":404,"text":"{}"}})",
       true,
       {"COUNT_UNAVAILABLE", 503}},
      {"marker in the request",
       R"({"/props":{"json":{"modalities":{"vision":true},"media_marker":"what"}}})",
       true,
       {"AMBIGUOUS_IMAGE_MARKER", 400}},
      {"count of zero",
       R"({"/v1/chat/completions/input_tokens":{"json":{"input_tokens":0,"object":"response.input_tokens"}}})",
       true,
       {"COUNT_UNAVAILABLE", 503}},
      {"count route missing",
       R"({"/v1/chat/completions/input_tokens":{"status":404,"text":"{}"}})",
       true,
       {"ENGINE_REQUEST_REJECTED", 400}},
      {"no prompt",
       R"({"/apply-template":{"json":{"prompt":3}}})",
       false,
       {"COUNT_UNAVAILABLE", 503}},
      {"no tokens", R"({"/tokenize":{"json":{"tokens":[]}}})", false, {"COUNT_UNAVAILABLE", 503}},
      {"objects as tokens",
       R"({"/tokenize":{"json":{"tokens":[{"id":1}]}}})",
       false,
       {"COUNT_UNAVAILABLE", 503}},
      {"negative token",
       R"({"/tokenize":{"json":{"tokens":[1,-2]}}})",
       false,
       {"COUNT_UNAVAILABLE", 503}},
      {"tokenizer fails",
       R"({"/tokenize":{"status":500,"text":"{}"}})",
       false,
       {"ENGINE_UNAVAILABLE", 503}},
      {"empty template reply",
       R"({"/apply-template":{"text":""}})",
       false,
       {"INVALID_RESPONSE", 503}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    routes(parse(c.routes));
    EXPECT_EQ(count(c.image ? image_request(png) : text_request), std::unexpected(c.error));
  }
}

// A reply of exactly its limit is read; one byte more is refused without being read whole.
TEST_F(EngineRequests, ReplyLimits) {
  const std::string count_reply = R"({"input_tokens":3,"object":"response.input_tokens"})";
  JsonValue answers = JsonValue::object();
  // `text` gives the reply byte for byte, so its length can be set exactly. `routes` copies
  // `answers` into the knobs, so it must be called again after a change.
  answers[std::string(input_tokens_route)]["text"] = padded(count_reply, input_tokens_route_limit);
  routes(answers);
  const auto exact = post(std::string(input_tokens_route), text_request);
  ASSERT_TRUE(exact) << exact.error().code;
  EXPECT_EQ((*exact)["input_tokens"], 3);
  answers[std::string(input_tokens_route)]["text"] =
      padded(count_reply, input_tokens_route_limit + 1);
  routes(answers);
  EXPECT_EQ(post(std::string(input_tokens_route), text_request),
            base::fail("RESPONSE_TOO_LARGE", 503));

  const std::string props_head = R"({"modalities":{"vision":true},"media_marker":"<m>","pad":")";
  const auto props_of = [&](std::size_t size) {
    JsonValue route = JsonValue::object();
    // The 2 stands for the closing quote and brace: head, padding and these two add up to `size`.
    // A smaller `size` than head plus 2 would wrap around, as the subtraction is unsigned.
    route["/props"]["text"] = props_head + std::string(size - props_head.size() - 2, 'x') + "\"}";
    return route;
  };
  routes(props_of(props_reply_limit));
  EXPECT_TRUE(count(image_request(png)));
  routes(props_of(props_reply_limit + 1));
  EXPECT_EQ(count(image_request(png)), base::fail("RESPONSE_TOO_LARGE", 503));

  // Not one document.
  routes(parse(R"({"/tokenize":{"text":"{\"tokens\":[1]} {}"}})"));
  // The first document alone would be well-formed JSON; it is the second one after it that makes
  // the reply invalid.
  EXPECT_EQ(post("/tokenize", parse(R"({"content":"x"})")), base::fail("INVALID_RESPONSE", 503));
  // The engine gone.
  ASSERT_TRUE(f->stop_engine());
  EXPECT_EQ(post("/tokenize", parse(R"({"content":"x"})")), base::fail("ENGINE_UNAVAILABLE", 503));
}

// The real engine counts through both routes: the template for text, and for images it
// reports that the tiny model has no vision.
TEST(EngineRequestsReal, CountsWithTheRealEngine) {
  EngineFixture f(fixtures::real_engine_options());
  const auto target = f.target(fixtures::cpu_profile("llama", 512));
  ASSERT_TRUE(f.start_engine(target));
  const auto count = [&](const JsonValue& request) {
    const JsonValue body = capability_knowledge::build_engine_body(target.knowledge, request);
    return f.with_slot(
        [&](EngineSlot& slot) { return count_prompt_tokens(slot, f.state->engines, body); });
  };
  const auto short_count = count(text_request);
  ASSERT_TRUE(short_count) << short_count.error().code;
  JsonValue longer = text_request;
  longer["messages"].push_back(parse(R"({"role":"assistant","content":"General Kenobi"})"));
  const auto long_count = count(longer);
  ASSERT_TRUE(long_count);
  // The counts depend on the model's tokenizer, so the test asks for growth with the added message
  // instead of fixed numbers.
  EXPECT_GT(*long_count, *short_count);
  EXPECT_EQ(count(image_request(png)), base::fail("VISION_UNAVAILABLE", 400));

  // Posted directly, because `count_prompt_tokens` uses this route for requests with an image, and
  // with this model those end at the vision check.
  const auto input_tokens = f.with_slot([&](EngineSlot& slot) {
    return engine_post_json(input_tokens_route, slot, f.state->engines, text_request);
  });
  ASSERT_TRUE(input_tokens) << input_tokens.error().code;
  // `value()` throws if no count can be read from the real reply, which would also fail the test.
  EXPECT_GT(input_tokens_object(*input_tokens).value(), 0u);
}

}  // namespace
}  // namespace korvel::server::engine

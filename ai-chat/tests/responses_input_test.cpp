/*
 * Checks how a stored conversation becomes the JSON input of a model request, and how the output
 * of a reply is read back as plain text. The fixture seeds chats through the store itself: a turn
 * imports its files as drafts, appends the exchange, which moves them to the user message, and
 * then completes the placeholder. build() folds success and refusal into one string, so a test
 * compares either compact JSON or "!" and the error code. The limits count over a chat's whole
 * history, so those tests add turn after turn and take a fresh chat for each limit.
 */
#include "korvel/chat/transport/responses_input.hpp"

#include "korvel/base/json.hpp"
#include "korvel/chat/store/attachments.hpp"
#include "korvel/chat/store/chats.hpp"
#include "korvel/chat/store/messages.hpp"
#include "store_fixture.hpp"

namespace korvel::chat::transport {
namespace {

using base::json::JsonValue;
using namespace store;

JsonValue parse(std::string_view text) {
  return *base::json::read_json_bytes<JsonValue>(text);
}

class ResponsesInputTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    chat = create_chat(*store, "conn-1", "m")->id;
  }
  // A turn whose user message carries the given attachments (kind, bytes) and whose reply
  // is `reply`; returns the placeholder.
  ChatMessage turn(const std::string& text, std::vector<std::pair<std::string, std::string>> files,
                   const std::string& reply = "") {
    // A later turn writes over f0.bin, yet TurnsAndParts still finds the first turn's PNG1 in the
    // input, so the store must not depend on this path after the import.
    for (std::size_t i = 0; i < files.size(); ++i) {
      const auto path = folder / ("f" + std::to_string(i) + ".bin");
      testing::write_file(path, files[i].second);
      EXPECT_TRUE(import_attachment(*store, chat, path, files[i].first,
                                    files[i].first == "image" ? "image/png" : "text/plain",
                                    1 << 24));
    }
    // The import has to come first: the exchange picks up the drafts present at this moment.
    auto placeholder = *append_exchange(*store, chat, text, "m");
    placeholder.text = reply;
    placeholder.status = "completed";
    EXPECT_TRUE(update_assistant_message(*store, placeholder));
    return placeholder;
  }
  std::string build(const JsonValue& model, const JsonValue& capabilities,
                    const std::string& leave_out = "") {
    // leave_out is the id of a message to skip, here the placeholder of the reply that is being
    // asked for.
    const auto input = build_responses_input(*store, chat, leave_out, model, capabilities);
    return input ? base::json::write_json_compact(*input) : "!" + input.error().code;
  }
  std::string chat;
  // The model states its support as plain strings, the server's capabilities as an object with a
  // "state"; a file needs both.
  JsonValue everything =
      parse(R"({"id":"m","attachments":{"images":"supported","text":"supported"}})");
  JsonValue files_on = parse(R"({"attachments":{"text":{"state":"supported"}}})");
};

TEST_F(ResponsesInputTest, TurnsAndParts) {
  turn("look", {{"image", "PNG1"}, {"text", "notes"}}, "seen");
  const auto last = turn("", {{"image", "PNG2"}});
  // UE5HMQ== is the base64 of the PNG1 written above. The second user turn has no text and so no
  // input_text part, and its own placeholder is left out.
  EXPECT_EQ(
      build(everything, files_on, last.id),
      R"([{"role":"user","content":[{"type":"input_text","text":"look"},)"
      R"({"type":"input_image","image_url":"data:image/png;base64,UE5HMQ==","detail":"auto"},)"
      R"({"type":"input_file","filename":"f1.bin","file_data":"bm90ZXM="}]},)"
      R"({"role":"assistant","content":"seen"},)"
      R"({"role":"user","content":[{"type":"input_image","image_url":"data:image/png;base64,UE5HMg==","detail":"auto"}]}])");
  // A role of its own goes as a user turn.
  sql("UPDATE messages SET role='system' WHERE text='look'");
  EXPECT_EQ(build(everything, files_on, last.id).substr(0, 18), R"([{"role":"user","c)");
}

TEST_F(ResponsesInputTest, PermissionsAndLimitsOverTheWholeConversation) {
  const JsonValue minimal =
      parse(R"({"id":"m","can_submit":true,"capabilities":{},"attachments":{}})");
  turn("file", {{"text", "t"}}, "ok");
  // An empty "attachments" object refuses like an explicit no, and so do null capabilities below.
  EXPECT_EQ(build(minimal, files_on), "!MODEL_FILE_UNAVAILABLE");
  EXPECT_EQ(build(everything, JsonValue(nullptr)), "!MODEL_FILE_UNAVAILABLE");
  EXPECT_NE(build(everything, files_on)[0], '!');

  sql("DELETE FROM chats");
  chat = create_chat(*store, "conn-1", "m")->id;
  turn("two", {{"image", "a"}, {"image", "b"}}, "r");
  turn("two more", {{"image", "c"}, {"image", "d"}}, "r");
  // Two and two make four images, which pass; the fifth is refused although its own turn holds
  // just one.
  EXPECT_NE(build(everything, files_on)[0], '!');
  turn("fifth", {{"image", "e"}}, "r");
  EXPECT_EQ(build(everything, files_on), "!IMAGE_LIMIT");
  // Five images are over the limit as well, so this code shows that the model's permission is
  // judged before the count.
  EXPECT_EQ(build(parse(R"({"attachments":{"images":"unknown"}})"), files_on),
            "!MODEL_IMAGE_UNAVAILABLE");

  sql("DELETE FROM chats");
  chat = create_chat(*store, "conn-1", "m")->id;
  for (int i = 0; i < 8; ++i)
    turn("f", {{"text", "x"}}, "r");
  EXPECT_NE(build(everything, files_on)[0], '!');
  turn("ninth", {{"text", "x"}}, "r");
  EXPECT_EQ(build(everything, files_on), "!INPUT_FILE_LIMIT");

  sql("DELETE FROM chats");
  chat = create_chat(*store, "conn-1", "m")->id;
  turn("big",
       {{"text", std::string(8 * 1024 * 1024, 'a')}, {"text", std::string(8 * 1024 * 1024, 'b')}},
       "r");
  // Twice 8 MiB is exactly the 16 MiB allowed. One more byte is refused with only three files, so
  // here the total size decides and not the count of eight.
  EXPECT_NE(build(everything, files_on)[0], '!');
  turn("one byte more", {{"text", "c"}}, "r");
  EXPECT_EQ(build(everything, files_on), "!INPUT_FILE_LIMIT");
}

TEST_F(ResponsesInputTest, EmptyAndLeftOut) {
  EXPECT_EQ(build(everything, files_on), "!EMPTY_MESSAGE");
  const auto placeholder = *append_exchange(*store, chat, "", "m");
  // The user message has neither text nor files, and the placeholder is skipped, so nothing is
  // left to send.
  EXPECT_EQ(build(everything, files_on, placeholder.id), "!EMPTY_MESSAGE");
}

TEST(ReplyText, OutputTable) {
  struct Case {
    const char* reply;
    const char* expected;
  };
  // Reasoning items are passed over and text parts joined without a separator. An item or part of
  // another type is unsupported, while a missing output, content or text makes the reply invalid.
  const Case cases[] = {
      {R"({"output":[{"type":"reasoning","summary":[]},{"type":"message","content":[{"type":"output_text","text":"a"},{"type":"output_text","text":"b"}]}]})",
       "ab"},
      {R"({"output":[]})", ""},
      {R"({"output":[{"type":"function_call"}]})", "!UNSUPPORTED_RESPONSE_OUTPUT"},
      {R"({"output":[{"type":"message","content":[{"type":"refusal","refusal":"no"}]}]})",
       "!UNSUPPORTED_RESPONSE_OUTPUT"},
      {R"({"output":[{"type":"message"}]})", "!INVALID_SERVER_RESPONSE"},
      {R"({"output":[{"type":"message","content":[{"type":"output_text"}]}]})",
       "!INVALID_SERVER_RESPONSE"},
      {R"({"status":"completed"})", "!INVALID_SERVER_RESPONSE"},
  };
  for (const auto& c : cases) {
    const auto text = read_response_output(parse(c.reply));
    EXPECT_EQ(text ? *text : "!" + text.error().code, c.expected) << c.reply;
  }
}

}  // namespace
}  // namespace korvel::chat::transport

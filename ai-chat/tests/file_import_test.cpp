// Files attached to a chat's draft, dropped on the window or chosen in the dialog, against a
// real store: the kind and media type each name gets (no extension matches a format that lists
// the empty one), every refusal before the first copy (the
// drafts stay as they were), a failed copy undone, only dropped paths taken from the page, and
// the dialog's filter, cancel and raw paths.
#include "korvel/chat/application/file_import.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "backend_fixture.hpp"
#include "korvel/chat/store/attachments.hpp"
#include "korvel/chat/store/chats.hpp"
#include "korvel/chat/transport/live_connection.hpp"

namespace korvel::chat::application {
namespace {

namespace fs = std::filesystem;
using base::json::JsonValue;

class FileImportTest : public bridge::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    const store::Connection mine{"conn-1", "http://127.0.0.1:1", false, false};
    const store::Connection other{"conn-2", "http://127.0.0.1:2", false, false};
    ASSERT_TRUE(store::store_connection_settings(*backend->store, {}, other));
    ASSERT_TRUE(store::store_connection_settings(*backend->store, {}, mine));
    *backend->current_connection.lock() = transport::build_http_client(mine, "").value();
    *backend->discovery.lock() = base::json::read_json_bytes<JsonValue>(R"({
      "capabilities": {"attachments": {"text": {"formats": [
        {"category": "notes", "extensions": ["md", 7, "markdown"]},
        {"category": "data", "extensions": ["csv", ""], "mime_type": "text/csv"},
        {"category": "broken", "extensions": "tsv"}]}}},
      "models": [
        {"id": "both", "attachments": {"images": "supported", "text": "supported"}},
        {"id": "text-only", "attachments": {"images": "unsupported", "text": "supported"}},
        {"id": "images-only", "attachments": {"images": "supported"}},
        {"id": "busy-model", "can_submit": false}]})")
                                     .value();
    chat = make_chat("conn-1", "both");
    files = folder.path() / "files";
    fs::create_directories(files);
  }

  std::string make_chat(const char* connection, const char* model) {
    return store::create_chat(*backend->store, connection, model).value().id;
  }

  std::string file(const std::string& name, std::size_t bytes = 4) {
    std::ofstream(files / name) << std::string(bytes, 'x');
    return (files / name).string();
  }

  // Dropped on the window after a new drag, then imported by the page.
  Result<JsonValue> drop_and_import(const std::string& chat_id,
                                    const std::vector<std::string>& paths) {
    std::vector<fs::path> dropped(paths.begin(), paths.end());
    begin_drag(*backend);
    accept_drop(*backend, dropped);
    return import_request(chat_id, paths);
  }

  Result<JsonValue> import_request(const std::string& chat_id, const JsonValue& paths) {
    JsonValue request = {{"op", "import_files"}, {"paths", paths}, {"chat_id", chat_id}};
    return command(base::json::write_json_compact(request));
  }

  // The draft's attachments as "name mime kind".
  std::vector<std::string> drafts(const std::string& chat_id) {
    std::vector<std::string> shown;
    const auto listed = store::list_attachments(*backend->store, chat_id, std::nullopt).value();
    for (const auto& a : listed)
      shown.push_back(a.name + " " + a.mime + " " + a.kind);
    return shown;
  }

  std::string chat;
  fs::path files;
};

TEST_F(FileImportTest, EachNameGetsItsKindAndMediaType) {
  const auto imported = drop_and_import(
      chat, {file("photo.PNG"), file("photo.JPEG"), file("snap.jpg"), file("notes.MD"),
             file("table.csv"), file("dotted."), file(".png"), file("bare")});
  ASSERT_TRUE(imported) << imported.error().code;
  const std::vector<std::string> expected = {
      "photo.PNG image/png image", "photo.JPEG image/jpeg image", "snap.jpg image/jpeg image",
      "notes.MD text/plain text",  "table.csv text/csv text",     "dotted. text/csv text",
      ".png text/csv text",        "bare text/csv text"};
  EXPECT_EQ(drafts(chat), expected);
  ASSERT_TRUE(imported->is_array());
  EXPECT_EQ(imported->size(), expected.size());
  EXPECT_EQ(imported->at(0).at("mime"), "image/png");
}

TEST_F(FileImportTest, ARefusedImportCopiesNothing) {
  const std::string other = make_chat("conn-2", "both");
  const std::string replying = make_chat("conn-1", "both");
  backend->replying.lock()->emplace(replying, base::CancellationSource());
  ASSERT_TRUE(drop_and_import(chat, {file("kept.md")}));
  const std::vector<std::string> before = drafts(chat);
  const std::string png = file("photo.png");
  const std::string big = file("big.png", kMaxImageImportBytes + 1);
  struct Case {
    std::string chat_id;
    std::vector<std::string> paths;
    const char* code;
  };
  const std::vector<Case> cases = {
      {chat, {png, file("tool.exe")}, "UNSUPPORTED_FILE_TYPE"},
      {chat, {file("sheet.tsv")}, "UNSUPPORTED_FILE_TYPE"},
      {"no-such-chat", {png}, "CHAT_NOT_FOUND"},
      {other, {png}, "CHAT_CONNECTION_CHANGED"},
      {replying, {png}, "CHAT_BUSY"},
      {make_chat("conn-1", ""), {png}, "MODEL_NOT_AVAILABLE"},
      {make_chat("conn-1", "busy-model"), {png}, "MODEL_NOT_READY"},
      {make_chat("conn-1", "text-only"), {file("a.md"), png}, "MODEL_IMAGE_UNAVAILABLE"},
      {make_chat("conn-1", "images-only"), {png, file("b.md")}, "MODEL_FILE_UNAVAILABLE"},
      // A failed copy after good ones: those of this call go again.
      {chat, {png, file("c.md"), big}, "FILE_SIZE_LIMIT"},
      {chat, {png, (files / "gone.md").string()}, "LOCAL_STORAGE_UNAVAILABLE"},
  };
  for (const Case& c : cases) {
    const auto answer = drop_and_import(c.chat_id, c.paths);
    ASSERT_FALSE(answer) << c.code;
    EXPECT_EQ(answer.error().code, c.code);
    EXPECT_EQ(drafts(chat), before) << c.code;
  }
  for (const auto& name : {"photo.png", "c.md"})
    EXPECT_TRUE(fs::exists(files / name));
}

TEST_F(FileImportTest, EightDraftsAtMost) {
  std::vector<std::string> six;
  for (int i = 0; i < 6; ++i)
    six.push_back(file("n" + std::to_string(i) + ".md"));
  ASSERT_TRUE(drop_and_import(chat, six));
  const auto three = drop_and_import(chat, {file("x.md"), file("y.md"), file("z.md")});
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error().code, "ATTACHMENT_LIMIT");
  EXPECT_EQ(drafts(chat).size(), 6u);
  const auto two = drop_and_import(chat, {file("x.md"), file("y.md")});
  ASSERT_TRUE(two) << two.error().code;
  EXPECT_EQ(two->size(), 8u);
  // No paths: the checks, then the drafts as they are.
  const auto none = drop_and_import(chat, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->size(), 8u);
}

TEST_F(FileImportTest, ThePageImportsOnlyWhatTheLastDragDropped) {
  const std::string first = file("first.md");
  const std::string second = file("second.md");
  begin_drag(*backend);
  EXPECT_EQ(accept_drop(*backend, {first}), std::vector<std::string>{first});
  // Several drops of one drag all count.
  accept_drop(*backend, {second});
  const std::vector<std::pair<JsonValue, const char*>> refused = {
      {JsonValue::array({first, file("never.md")}), "INVALID_DATA"},
      {JsonValue(first), "INVALID_DATA"},
      {JsonValue::array({first, 7}), "INVALID_DATA"},
      {JsonValue(), "INVALID_DATA"},
  };
  for (const auto& [paths, code] : refused) {
    const auto answer = import_request(chat, paths);
    ASSERT_FALSE(answer) << paths.dump();
    EXPECT_EQ(answer.error().code, code) << paths.dump();
  }
  EXPECT_EQ(command(R"({"op":"import_files","paths":[]})").error().code, "INVALID_ACTION");
  EXPECT_TRUE(drafts(chat).empty());
  ASSERT_TRUE(import_request(chat, JsonValue::array({first, second})));
  EXPECT_EQ(drafts(chat).size(), 2u);

  // A new drag forgets the earlier drops.
  begin_drag(*backend);
  EXPECT_EQ(import_request(chat, JsonValue::array({first})).error().code, "INVALID_DATA");
  // A dropped name that is not UTF-8 reaches the page in its lossy form and is imported by
  // its real bytes, which the name rule refuses.
  const fs::path raw = files / "bad\xff.md";
  std::ofstream(raw) << "x";
  const auto shown = accept_drop(*backend, {raw});
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], (files / "bad\xEF\xBF\xBD.md").string());
  EXPECT_EQ(import_request(chat, JsonValue::array({shown[0]})).error().code, "INVALID_FILENAME");
  EXPECT_EQ(drafts(chat).size(), 2u);
}

TEST_F(FileImportTest, TheDialogOffersTheCategoryAndImportsWhatWasChosen) {
  const auto pick = [&](const char* extra) {
    return command(std::string(R"({"op":"pick_files","chat_id":")") + chat + "\"" + extra + "}");
  };
  // Refused before any dialog.
  EXPECT_EQ(pick("").error().code, "INVALID_ACTION");
  EXPECT_EQ(pick(R"(,"category":"sheets")").error().code, "UNSUPPORTED_FILE_TYPE");
  EXPECT_EQ(pick(R"(,"category":"broken")").error().code, "UNSUPPORTED_FILE_TYPE");
  EXPECT_EQ(command(R"({"op":"pick_files","chat_id":"none","category":"image"})").error().code,
            "CHAT_NOT_FOUND");
  EXPECT_TRUE(frontend->dialogs.empty());

  // Cancelled: the drafts unchanged.
  const auto cancelled = pick(R"(,"category":"image")");
  ASSERT_TRUE(cancelled) << cancelled.error().code;
  EXPECT_EQ(*cancelled, JsonValue::array());
  ASSERT_EQ(frontend->dialogs.size(), 1u);
  EXPECT_EQ(frontend->dialogs[0].title, "AI Chat");
  EXPECT_EQ(frontend->dialogs[0].filter_name, "Files");
  EXPECT_EQ(frontend->dialogs[0].extensions, (std::vector<std::string>{"png", "jpg", "jpeg"}));

  // Chosen files go in as the dialog gave them: a name that is not UTF-8 is refused by the
  // name rule, not turned into another name.
  frontend->answers.push_back(std::vector<fs::path>{file("one.md"), file("two.markdown")});
  const fs::path raw = files / "bad\xff.md";
  std::ofstream(raw) << "x";
  frontend->answers.push_back(std::vector<fs::path>{raw});
  const auto chosen = pick(R"(,"category":"notes","label":"Notes")");
  ASSERT_TRUE(chosen) << chosen.error().code;
  EXPECT_EQ(chosen->size(), 2u);
  EXPECT_EQ(frontend->dialogs[1].title, "Notes");
  EXPECT_EQ(frontend->dialogs[1].filter_name, "Notes");
  EXPECT_EQ(frontend->dialogs[1].extensions, (std::vector<std::string>{"md", "markdown"}));
  EXPECT_EQ(pick(R"(,"category":"notes")").error().code, "INVALID_FILENAME");
  EXPECT_EQ(drafts(chat).size(), 2u);
}

}  // namespace
}  // namespace korvel::chat::application

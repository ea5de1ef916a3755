/*
 * Drives the chat functions of the store against a real database and attachments folder, both from
 * the shared fixture, which also provides the connection "conn-1" that the chats are created on.
 * The tests call the public functions, then use raw SQL to look at columns and rows those
 * functions do not return. SQL also sets up states that would be hard to reach otherwise, such as
 * fixed times or values of the wrong type. Between them the tests cover list order, the rules for
 * edits, files shared between a chat and its copy, removal, and damaged rows.
 */
#include "korvel/chat/store/chats.hpp"

#include "korvel/chat/store/attachments.hpp"
#include "korvel/chat/store/messages.hpp"
#include "store_fixture.hpp"

namespace korvel::chat::store {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> ids_of(const std::vector<ChatSummary>& chats) {
  std::vector<std::string> out;
  for (const auto& chat : chats)
    out.push_back(chat.id);
  return out;
}

TEST_F(StoreTest, NewChatAndListOrder) {
  auto a = *create_chat(*store, "conn-1", "m1");
  // The comparison is on the dumped text, so the order of the keys and the absence of extra ones
  // are checked too.
  EXPECT_EQ(
      chat_to_json(a).dump(),
      R"({"id":")" + a.id +
          R"(","title":"","model":"m1","connection_id":"conn-1","server_url":"http://127.0.0.1:1","pinned":false,"updated_at":)" +
          std::to_string(a.updated_at) + R"(,"draft":"","busy":false})");
  // Fixed times keep the order independent of the clock, since chats created in quick succession
  // could get equal times. With 100, 200 and 300 the list must be c, b, a.
  sql("UPDATE chats SET updated_at=100 WHERE id='" + a.id + "'");
  auto b = *create_chat(*store, "conn-1", "m1");
  sql("UPDATE chats SET updated_at=200 WHERE id='" + b.id + "'");
  auto c = *create_chat(*store, "conn-1", "m1");
  sql("UPDATE chats SET updated_at=300 WHERE id='" + c.id + "'");
  EXPECT_EQ(ids_of(*list_chats(*store)), (std::vector{c.id, b.id, a.id}));
  ASSERT_TRUE(edit_chat_field(*store, a.id, "pin", "true"));
  // The pin outranks the time: a comes first although its 100 is the lowest of the three.
  EXPECT_EQ(ids_of(*list_chats(*store)), (std::vector{a.id, c.id, b.id}));
  // Only the exact text "true" pins; any other value unpins and is still accepted as a valid edit.
  for (const char* value : {"false", "TRUE", ""}) {
    ASSERT_TRUE(edit_chat_field(*store, a.id, "pin", value));
    EXPECT_FALSE(read_chat(*store, a.id)->pinned) << value;
  }
  // Editing never moves a chat; a turn does.
  ASSERT_TRUE(edit_chat_field(*store, a.id, "rename", "x"));
  EXPECT_EQ(read_chat(*store, a.id)->updated_at, 100u);
  // The turn replaces the 100 with the current time, far above 300, so a leads the list without
  // its pin.
  ASSERT_TRUE(append_exchange(*store, a.id, "hi", "m1"));
  EXPECT_EQ(ids_of(*list_chats(*store)).front(), a.id);
  EXPECT_TRUE(list_chats(*store)->front().busy);
  EXPECT_EQ(create_chat(*store, "no-such-connection", "m").error().code,
            "LOCAL_DATABASE_UNAVAILABLE");
}

TEST_F(StoreTest, EditRules) {
  const auto chat = *create_chat(*store, "conn-1", "m1");
  const std::string hundred = std::string(99, 'a') + "\u00e9";  // 100 characters, 101 bytes
  struct Case {
    std::string id, action, value;
    const char* code;  // nullptr for success
  };
  // The cases run in order on one chat, so a later success overwrites an earlier one. The unknown
  // chat with an overlong title shows that the title is checked before the chat is looked up.
  const Case cases[] = {
      {chat.id, "rename", "  two words \t", nullptr},
      {chat.id, "rename", hundred, nullptr},
      {chat.id, "rename", hundred + "b", "INVALID_CHAT_TITLE"},
      {chat.id, "rename", " \u3000\n", "INVALID_CHAT_TITLE"},
      {"unknown", "rename", hundred + "b", "INVALID_CHAT_TITLE"},
      {"unknown", "rename", "ok", "CHAT_NOT_FOUND"},
      {chat.id, "draft", std::string(kMaxDraftBytes, 'd'), nullptr},
      {chat.id, "draft", std::string(kMaxDraftBytes + 1, 'd'), "MESSAGE_TOO_LARGE"},
      {chat.id, "model", "m2", nullptr},
      {chat.id, "Pin", "true", "INVALID_ACTION"},
      {"unknown", "model", "x", "CHAT_NOT_FOUND"},
  };
  for (const auto& c : cases) {
    const auto result = edit_chat_field(*store, c.id, c.action, c.value);
    if (c.code == nullptr)
      EXPECT_TRUE(result) << c.action << ' ' << result.error().code;
    else
      EXPECT_EQ(result ? "ok" : result.error().code, c.code) << c.action;
  }
  // What remains is the last accepted value of each field; the refused edits in between changed
  // nothing.
  const auto edited = *read_chat(*store, chat.id);
  EXPECT_EQ(edited.title, hundred);
  EXPECT_EQ(edited.draft.size(), kMaxDraftBytes);
  EXPECT_EQ(edited.model, "m2");
  EXPECT_EQ(sql("SELECT manual_title FROM chats"), "1\n");
}

TEST_F(StoreTest, CopySharesFilesAndRemovalCollectsThem) {
  ASSERT_TRUE(store_connection_settings(*store, Preferences{},
                                        Connection{"conn-2", "http://other:2", false, false}));
  // The title stays empty here; the first message's text, "first", becomes the title that the copy
  // is later expected to carry.
  const auto source = *create_chat(*store, "conn-1", "m1");
  const fs::path file = folder / "notes.txt";
  testing::write_file(file, "sent file");
  const auto sent = *import_attachment(*store, source.id, file, "text", "text/plain", 100);
  // The exchange takes over the attachment waiting in the draft, so the import has to come before
  // it. The second import comes after and stays with the draft.
  ASSERT_TRUE(append_exchange(*store, source.id, "first", "m1"));
  sql("UPDATE messages SET status='completed'");
  testing::write_file(file, "draft file");
  const auto draft = *import_attachment(*store, source.id, file, "text", "text/plain", 100);
  ASSERT_TRUE(edit_chat_field(*store, source.id, "draft", "unsent"));

  const auto copy = *copy_chat(*store, source.id, "conn-2");
  EXPECT_NE(copy.id, source.id);
  EXPECT_EQ(copy.title, "first");
  EXPECT_EQ(copy.draft, "unsent");
  EXPECT_EQ(copy.server_url, "http://other:2");
  EXPECT_FALSE(copy.pinned);
  // Message ids are left out because the copy gets its own: two messages in each chat make four
  // distinct ids.
  const auto rows = [&](const std::string& chat) {
    return sql(
        "SELECT m.role,m.text,m.status,m.created_at,m.rowid>0 FROM messages m WHERE "
        "chat_id='" +
        chat + "' ORDER BY rowid");
  };
  EXPECT_EQ(rows(copy.id), rows(source.id));
  EXPECT_EQ(sql("SELECT count(DISTINCT id) FROM messages"), "4\n");
  // The copy refers to the same file ids as the source. The flag is 0 for the file bound to the
  // copied message and 1 for the one still in the draft.
  EXPECT_EQ(sql("SELECT file_id,message_id IS NULL FROM attachment_refs WHERE chat_id='" + copy.id +
                "' ORDER BY rowid"),
            sent.id + "|0\n" + draft.id + "|1\n");
  EXPECT_EQ(sql("SELECT manual_title FROM chats WHERE id='" + copy.id + "'"), "1\n");

  // The source goes; the files stay for the copy. Then the copy goes, and the files too.
  ASSERT_TRUE(remove_chat(*store, source.id));
  EXPECT_TRUE(fs::exists(store->attachments_path() / sent.id));
  EXPECT_TRUE(fs::exists(store->attachments_path() / draft.id));
  EXPECT_EQ(sql("SELECT count(*) FROM messages"), "2\n");
  ASSERT_TRUE(remove_chat(*store, copy.id));
  EXPECT_TRUE(fs::is_empty(store->attachments_path()));
  EXPECT_EQ(sql("SELECT count(*) FROM attachments"), "0\n");
  // Removing an unknown chat counts as success, while copying one is an error.
  EXPECT_TRUE(remove_chat(*store, "unknown"));
  EXPECT_EQ(copy_chat(*store, "unknown", "conn-1").error().code, "CHAT_NOT_FOUND");
}

TEST_F(StoreTest, RemoveAllKeepsConnectionsAndPreferences) {
  const auto chat = *create_chat(*store, "conn-1", "m1");
  testing::write_file(folder / "f", "x");
  ASSERT_TRUE(import_attachment(*store, chat.id, folder / "f", "text", "text/plain", 10));
  ASSERT_TRUE(create_chat(*store, "conn-1", "m1"));
  ASSERT_TRUE(remove_all_chats(*store));
  EXPECT_TRUE(list_chats(*store)->empty());
  EXPECT_TRUE(fs::is_empty(store->attachments_path()));
  EXPECT_EQ(sql("SELECT count(*) FROM connections"), "1\n");
  EXPECT_TRUE(*read_meta(*store, "preferences"));
}

TEST_F(StoreTest, MistypedColumnsFailWithoutCrash) {
  const auto chat = *create_chat(*store, "conn-1", "m1");
  // A negative number, a text, a fraction and a blob: each must end in an error instead of being
  // converted to a time.
  for (const char* value : {"-5", "'soon'", "1.5", "x'00'"}) {
    sql(std::string("UPDATE chats SET updated_at=") + value);
    EXPECT_EQ(list_chats(*store).error().code, "LOCAL_DATABASE_UNAVAILABLE") << value;
  }
  // The time is made valid again first, so that the blob in the title is the only cause left for
  // the failure.
  sql("UPDATE chats SET updated_at=1, title=x'41'");
  EXPECT_EQ(read_chat(*store, chat.id).error().code, "LOCAL_DATABASE_UNAVAILABLE");
}

}  // namespace
}  // namespace korvel::chat::store

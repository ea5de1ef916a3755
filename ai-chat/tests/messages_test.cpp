/*
 * Runs the message store against a database: turns are appended, replies rewritten, and pages and
 * whole conversations read back, with the size limits tried at their edges. Each test starts with
 * one chat of its own from the fixture. Rows come in either through append_exchange and
 * update_assistant_message or by direct SQL, and raw queries check what was stored apart from the
 * functions under test. An unfinished reply keeps its chat busy, so a test that wants another turn
 * in the same chat has to finish the reply first.
 */
#include "korvel/chat/store/messages.hpp"

#include <sqlite3.h>

#include "korvel/base/unicode_text.hpp"
#include "korvel/chat/store/chats.hpp"
#include "store_fixture.hpp"

namespace korvel::chat::store {
namespace {

class MessagesTest : public StoreTest {
 protected:
  // The base SetUp goes first because create_chat needs the store it leaves behind.
  void SetUp() override {
    StoreTest::SetUp();
    chat = create_chat(*store, "conn-1", "m1")->id;
  }
  // A finished turn: the user's text and a completed reply.
  void turn(const std::string& text, const std::string& reply = "r") {
    // Append leaves the reply in "counting", which would make the next append fail with CHAT_BUSY;
    // writing it back as "completed" is what lets turns follow each other.
    auto placeholder = append_exchange(*store, chat, text, "m1");
    ASSERT_TRUE(placeholder) << placeholder.error().code;
    placeholder->text = reply;
    placeholder->status = "completed";
    ASSERT_TRUE(update_assistant_message(*store, *placeholder));
  }
  // `count` messages of `size` bytes each, inserted directly.
  void bulk(int count, std::size_t size) {
    // The recursive query emits its seed row before testing the bound, so a count of 1 gives one
    // row. hex() writes two digits for each zero byte, hence the cut: size 3 gives "000000", then
    // "aaaaaa", then "aaa". The rows are completed, so they don't make the chat busy, and
    // created_at rises with i.
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" +
        std::to_string(count) +
        ") INSERT INTO messages(id,chat_id,role,text,model,status,created_at) SELECT "
        "lower(hex(randomblob(16))),'" +
        chat + "','user',substr(replace(hex(zeroblob(" + std::to_string(size) + ")),'0','a'),1," +
        std::to_string(size) + "),'m1','completed',i FROM n");
  }
  std::string chat;
};

TEST_F(MessagesTest, AppendStoresTheTurnAndThePlaceholder) {
  // A draft is planted first so that the empty draft seen after the append shows that the append
  // cleared it.
  sql("UPDATE chats SET draft='unsent'");
  testing::write_file(folder / "a.txt", "attached");
  const auto attachment =
      *import_attachment(*store, chat, folder / "a.txt", "text", "text/plain", 64);
  auto placeholder = append_exchange(*store, chat, "  two\n\twords ", "m1");
  ASSERT_TRUE(placeholder);
  const auto page = *read_history_page(*store, chat, std::nullopt);
  const auto& messages = page["messages"];
  ASSERT_EQ(messages.size(), 2u);
  const auto& user = messages[0];
  EXPECT_EQ(user["role"], "user");
  EXPECT_EQ(user["status"], "completed");
  EXPECT_EQ(user["attachments"][0]["id"], attachment.id);
  // The returned placeholder has to match the stored row in every field that JSON carries, since
  // callers go on to rewrite the row from that struct.
  EXPECT_EQ(message_to_json(*placeholder).dump(), messages[1].dump());
  EXPECT_EQ(placeholder->status, "counting");
  EXPECT_EQ(placeholder->text, "");
  // The reply is stamped one unit after the user's message, so sorting by time keeps question and
  // answer in order as sorting by ordinal does.
  EXPECT_EQ(placeholder->created_at, user["created_at"].get<std::uint64_t>() + 1);
  EXPECT_GT(placeholder->ordinal, user["ordinal"].get<std::uint64_t>());
  // Runs of white space collapse and the ends are trimmed: "  two\n\twords " becomes "two words".
  EXPECT_EQ(page["chat"]["title"], "two words");
  EXPECT_EQ(page["chat"]["draft"], "");
  EXPECT_EQ(page["chat"]["busy"], true);
  // The imported file was a draft attachment; it now belongs to the user's message and has left
  // the draft list.
  EXPECT_TRUE(page["attachments"].empty());
  EXPECT_EQ(page["has_older"], false);

  // Busy: refused, with draft and draft attachments left alone.
  sql("UPDATE chats SET draft='again'");
  testing::write_file(folder / "b.txt", "second");
  ASSERT_TRUE(import_attachment(*store, chat, folder / "b.txt", "text", "text/plain", 64));
  EXPECT_EQ(append_exchange(*store, chat, "more", "m1").error().code, "CHAT_BUSY");
  EXPECT_EQ(read_chat(*store, chat)->draft, "again");
  EXPECT_EQ(list_attachments(*store, chat, std::nullopt)->size(), 1u);

  // The reply finishes; later turns keep the title.
  placeholder->text = "answer";
  // A failed reply ends the turn just as a completed one does, which is why turn() below is
  // accepted.
  placeholder->status = "failed";
  placeholder->error = "ENGINE_FAILED";
  placeholder->input_tokens = 12;
  ASSERT_TRUE(update_assistant_message(*store, *placeholder));
  EXPECT_EQ(
      sql("SELECT text,status,error,input_tokens FROM messages WHERE id='" + placeholder->id + "'"),
      "answer|failed|ENGINE_FAILED|12\n");
  turn("other words");
  EXPECT_EQ(read_chat(*store, chat)->title, "two words");
}

TEST_F(MessagesTest, TitlesAndTextLimits) {
  std::string words;
  for (int i = 0; i < 200; ++i)
    words += "\u00e9t\u00e9 ";
  // Each repeat is 4 scalar values in 6 bytes. The title limit of 60 counts scalar values; a cut
  // at 60 bytes would leave only 40 of them.
  turn(words);
  const std::string title = read_chat(*store, chat)->title;
  EXPECT_EQ(title, automatic_title(words));
  EXPECT_EQ(base::count_scalar_values(title), 60u);
  // U+2003, a space outside ASCII, counts as white space too, so nothing is left for a title.
  EXPECT_EQ(automatic_title(" \u2003\n"), "");

  const auto manual = create_chat(*store, "conn-1", "m1")->id;
  // A title given by hand outlasts the first message, which would otherwise name the chat.
  ASSERT_TRUE(edit_chat_field(*store, manual, "rename", "Mine"));
  ASSERT_TRUE(append_exchange(*store, manual, "words here", "m1"));
  EXPECT_EQ(read_chat(*store, manual)->title, "Mine");

  const auto fresh = create_chat(*store, "conn-1", "m1")->id;
  EXPECT_EQ(
      append_exchange(*store, fresh, std::string(kMaxUserTextBytes + 1, 'u'), "m1").error().code,
      "MESSAGE_TOO_LARGE");
  // A refused append leaves no row behind, neither the user's text nor a placeholder.
  EXPECT_EQ(sql("SELECT count(*) FROM messages WHERE chat_id='" + fresh + "'"), "0\n");
  auto placeholder = *append_exchange(*store, fresh, std::string(kMaxUserTextBytes, 'u'), "m1");
  placeholder.text = std::string(kMaxAssistantTextBytes, 'a');
  EXPECT_TRUE(update_assistant_message(*store, placeholder));
  placeholder.text += 'a';
  EXPECT_EQ(update_assistant_message(*store, placeholder).error().code, "RESPONSE_TOO_LARGE");
  // The refused rewrite left the earlier text in place. length() counts characters, which equal
  // bytes here because the text is ASCII.
  EXPECT_EQ(sql("SELECT length(text) FROM messages WHERE id='" + placeholder.id + "'"),
            std::to_string(kMaxAssistantTextBytes) + "\n");
  // A message gone with its chat is simply not written.
  ASSERT_TRUE(remove_chat(*store, fresh));
  placeholder.text = "late";
  // Rewriting a reply whose row is gone succeeds and writes nothing, while appending to the
  // removed chat is an error.
  EXPECT_TRUE(update_assistant_message(*store, placeholder));
  EXPECT_EQ(append_exchange(*store, fresh, "x", "m1").error().code, "LOCAL_DATABASE_UNAVAILABLE");
}

// A reply streamed as whole-row rewrites: each step is durable on its own (the text read from
// outside the store after every step), the database stays whole, and the connection's
// deletion setting is left as the library gave it.
TEST_F(MessagesTest, StreamedRewritesKeepEveryStepAndTheSettings) {
  // Asks through the store's own connection, because another connection would answer with its own
  // setting. The statement is finalized while the lock is still held, and the lock ends with the
  // lambda, before the next store call.
  const auto setting = [&] {
    StoreLock locked = store->lock();
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(locked.db(), "PRAGMA secure_delete", -1, &statement, nullptr),
              SQLITE_OK);
    EXPECT_EQ(sqlite3_step(statement), SQLITE_ROW);
    const int value = sqlite3_column_int(statement, 0);
    sqlite3_finalize(statement);
    return value;
  };
  const int before = setting();
  auto placeholder = *append_exchange(*store, chat, "long", "m1");
  placeholder.status = "responding";
  for (int step = 0; step < 8; ++step) {
    // Every step adds its own letter, so length and last character together tell which rewrite was
    // stored: step 2 must read 300000, c.
    placeholder.text.append(100'000, static_cast<char>('a' + step));
    ASSERT_TRUE(update_assistant_message(*store, placeholder));
    EXPECT_EQ(setting(), before);
    EXPECT_EQ(sql("SELECT length(text),substr(text,-1),status FROM messages WHERE id='" +
                  placeholder.id + "'"),
              std::to_string(placeholder.text.size()) + "|" + std::string(1, 'a' + step) +
                  "|responding\n");
  }
  // The last rewrite shrinks the row from 800,000 bytes to 50,000, so replacing must also drop the
  // old tail.
  placeholder.text.resize(50'000);
  placeholder.status = "completed";
  ASSERT_TRUE(update_assistant_message(*store, placeholder));
  EXPECT_EQ(setting(), before);
  reopen();
  const auto messages = *load_conversation(*store, chat);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].text, placeholder.text);
  EXPECT_EQ(messages[1].status, "completed");
  EXPECT_EQ(sql("PRAGMA integrity_check"), "ok\n");
}

TEST_F(MessagesTest, PagesOfHundredAndFifty) {
  bulk(150, 3);
  const auto newest = *read_history_page(*store, chat, std::nullopt);
  ASSERT_EQ(newest["messages"].size(), 100u);
  EXPECT_EQ(newest["has_older"], true);
  // Pages run from oldest to newest, so the first entry's ordinal is the bound for the next older
  // page. The bound is exclusive: the older page ends at exactly one less.
  const auto first = newest["messages"][0]["ordinal"].get<std::uint64_t>();
  EXPECT_LT(first, newest["messages"][99]["ordinal"].get<std::uint64_t>());
  const auto older = *read_history_page(*store, chat, first);
  ASSERT_EQ(older["messages"].size(), 50u);
  EXPECT_EQ(older["has_older"], false);
  EXPECT_EQ(older["messages"][49]["ordinal"].get<std::uint64_t>() + 1, first);
  const auto none = *read_history_page(*store, chat, 0);
  EXPECT_TRUE(none["messages"].empty());
  EXPECT_EQ(none["has_older"], false);
  EXPECT_EQ(read_history_page(*store, "unknown", std::nullopt).error().code, "CHAT_NOT_FOUND");
  // 2^63 is one more than SQLite's signed 64-bit integer can hold, so the bound is refused instead
  // of turning negative.
  EXPECT_EQ(read_message_page(*store, chat, std::uint64_t{1} << 63).error().code,
            "LOCAL_DATABASE_UNAVAILABLE");
  EXPECT_EQ(load_conversation(*store, chat)->size(), 150u);
  // An unknown chat is an empty conversation here, whereas read_history_page reports
  // CHAT_NOT_FOUND.
  EXPECT_TRUE(load_conversation(*store, "unknown")->empty());
}

TEST_F(MessagesTest, PageTextCapAndConversationCap) {
  // Three of 3 MiB: the newest two fit 8 MiB, the third would not.
  bulk(3, 3 * 1024 * 1024);
  const auto page = *read_message_page(*store, chat, std::nullopt);
  EXPECT_EQ(page.size(), 2u);
  // has_older must also be true when the text cap ended the page, even with far fewer than 100
  // messages.
  const auto history = *read_history_page(*store, chat, std::nullopt);
  EXPECT_EQ(history["has_older"], true);
  // The page cap doesn't apply to a conversation: all 9 MiB come back, oldest first.
  const auto conversation = *load_conversation(*store, chat);
  ASSERT_EQ(conversation.size(), 3u);
  EXPECT_LT(conversation[0].ordinal, conversation[2].ordinal);

  // One message of exactly 8 MiB still makes a page; one byte more fails the read.
  sql("DELETE FROM messages");
  bulk(1, kMaxPageTextBytes);
  EXPECT_EQ(read_message_page(*store, chat, std::nullopt)->size(), 1u);
  sql("UPDATE messages SET text=text||'x'");
  EXPECT_EQ(read_message_page(*store, chat, std::nullopt).error().code, "MESSAGE_TOO_LARGE");

  // Over 32 MiB in all.
  sql("DELETE FROM messages");
  // 5 times 7 MiB is 35 MiB, which fails as a whole instead of being shortened; with one row
  // deleted, 28 MiB loads.
  bulk(5, 7 * 1024 * 1024);
  EXPECT_EQ(load_conversation(*store, chat).error().code, "CONVERSATION_TOO_LARGE");
  sql("DELETE FROM messages WHERE rowid=(SELECT min(rowid) FROM messages)");
  EXPECT_EQ(load_conversation(*store, chat)->size(), 4u);
}

TEST_F(MessagesTest, NegativeOrMistypedColumnsFail) {
  turn("hello");
  // One case each for a negative count, text in a number column and a blob in a text column.
  for (const char* change : {"input_tokens=-1", "created_at='x'", "error=x'00'"}) {
    sql(std::string("UPDATE messages SET ") + change + " WHERE role='assistant'");
    const auto page = read_message_page(*store, chat, std::nullopt);
    EXPECT_EQ(page ? std::string("ok") : page.error().code, "LOCAL_DATABASE_UNAVAILABLE") << change;
    // Puts valid values back so that the next change is the only bad column in the row.
    sql("UPDATE messages SET input_tokens=NULL,created_at=1,error=NULL");
  }
}

}  // namespace
}  // namespace korvel::chat::store

/*
 * Stores the messages of a chat and reads them back in pages. append_exchange writes a user
 * message together with an assistant placeholder, and update_assistant_message then fills that
 * placeholder in as the reply grows. The rowid, exposed as ordinal, is both the reading order and
 * the paging cursor. read_message_page walks backwards from the cursor, and read_history_page and
 * load_conversation are built on it.
 */
#include "korvel/chat/store/messages.hpp"

#include <algorithm>
#include <limits>

#include "korvel/base/unicode_text.hpp"
#include "korvel/chat/store/chats.hpp"
#include "sqlite.hpp"

namespace korvel::chat::store {

namespace json = base::json;

namespace {

constexpr std::size_t kTitleCharacters = 60;

// The first `count` scalar values of UTF-8 text.
std::string_view first_characters(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xc0) != 0x80) {
      if (seen == count) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

Result<void> insert_message(sqlite3* db, const ChatMessage& message) {
  Statement insert = KORVEL_TRY(
      Statement::prepare(db,
                         "INSERT INTO messages(id,chat_id,role,text,model,status,created_at) "
                         "VALUES(?,?,?,?,?,?,?)"));
  KORVEL_TRY(insert.bind(1, message.id));
  KORVEL_TRY(insert.bind(2, message.chat_id));
  KORVEL_TRY(insert.bind(3, message.role));
  KORVEL_TRY(insert.bind(4, message.text));
  KORVEL_TRY(insert.bind(5, message.model));
  KORVEL_TRY(insert.bind(6, message.status));
  KORVEL_TRY(insert.bind_u64(7, message.created_at));
  return insert.run();
}

}  // namespace

// Collapses each run of white space, line breaks included, to one space before cutting, so a title
// fits on one line. Text that is only white space gives an empty title.
std::string automatic_title(std::string_view text) {
  std::string joined;
  for (const auto word : base::split_unicode_white_space(text)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  return std::string(first_characters(joined, kTitleCharacters));
}

// Returns the placeholder, whose id and ordinal the caller needs to follow the reply. Everything
// that needs no database is prepared before the lock is taken.
Result<ChatMessage> append_exchange(ChatStore& store, std::string_view chat_id,
                                    std::string_view text, std::string_view model) {
  if (text.size() > kMaxUserTextBytes) return base::fail("MESSAGE_TOO_LARGE");
  const auto make = [&](std::string role, std::string status) {
    ChatMessage message;
    message.id = new_record_id();
    message.chat_id = chat_id;
    message.role = std::move(role);
    message.model = model;
    message.status = std::move(status);
    return message;
  };
  ChatMessage user = make("user", "completed");
  user.text = text;
  ChatMessage placeholder = make("assistant", "counting");
  const std::uint64_t now = now_millis();
  user.created_at = now;
  // One millisecond later than the user message, so sorting by time agrees with insertion order:
  // 1000 for the user gives 1001 for the reply.
  placeholder.created_at = now + 1;
  const std::string title = automatic_title(text);

  StoreLock locked = store.lock();
  sqlite3* db = locked.db();
  auto stored = in_transaction(db, [&]() -> Result<void> {
    // The check shares the lock and the transaction with the inserts, so two sends cannot both
    // find the chat idle. The placeholder's "counting" status is what makes the next call fail
    // with CHAT_BUSY until the reply reaches another state.
    Statement busy =
        KORVEL_TRY(Statement::prepare(db,
                                      "SELECT 1 FROM messages WHERE chat_id=? AND status IN "
                                      "('counting','waiting','responding') LIMIT 1"));
    KORVEL_TRY(busy.bind(1, chat_id));
    if (KORVEL_TRY(busy.step())) return base::fail("CHAT_BUSY");
    KORVEL_TRY(insert_message(db, user));
    // Claims the attachments that have waited with a NULL message_id. The user message is inserted
    // first, so they point to an existing row.
    Statement move = KORVEL_TRY(Statement::prepare(
        db, "UPDATE attachment_refs SET message_id=? WHERE chat_id=? AND message_id IS NULL"));
    KORVEL_TRY(move.bind(1, user.id));
    KORVEL_TRY(move.bind(2, chat_id));
    KORVEL_TRY(move.run());
    KORVEL_TRY(insert_message(db, placeholder));
    // Must follow the placeholder's insert directly: another insert on this connection would
    // replace the value.
    placeholder.ordinal = static_cast<std::uint64_t>(sqlite3_last_insert_rowid(db));
    // Sending clears the draft and moves the chat up the list. The automatic title is used only
    // while the title is empty and was not set by hand, so later messages leave it alone.
    Statement chat = KORVEL_TRY(Statement::prepare(
        db,
        "UPDATE chats SET draft='',updated_at=?,"
        "title=CASE WHEN title='' AND manual_title=0 THEN ? ELSE title END WHERE id=?"));
    KORVEL_TRY(chat.bind_u64(1, now));
    KORVEL_TRY(chat.bind(2, title));
    KORVEL_TRY(chat.bind(3, chat_id));
    return chat.run();
  });
  if (!stored) return std::unexpected(stored.error());
  return placeholder;
}

// Writes the whole text so far, not a delta, together with status, error and token count. It is
// called again as the text grows, with "responding" for steps in between and another status for
// the last one.
Result<void> update_assistant_message(ChatStore& store, const ChatMessage& message) {
  if (message.text.size() > kMaxAssistantTextBytes) return base::fail("RESPONSE_TOO_LARGE");
  StoreLock locked = store.lock();
  sqlite3* db = locked.db();
  Statement update = KORVEL_TRY(Statement::prepare(
      db, "UPDATE messages SET text=?,status=?,error=?,input_tokens=? WHERE id=?"));
  // The text is bound without a copy because it can be large and is rewritten on each step. The
  // caller's message outlives the statement, as bind_borrowed needs.
  KORVEL_TRY(update.bind_borrowed(1, message.text));
  KORVEL_TRY(update.bind(2, message.status));
  KORVEL_TRY(update.bind_optional(3, message.error));
  KORVEL_TRY(update.bind_optional_u64(4, message.input_tokens));
  KORVEL_TRY(update.bind(5, message.id));
  if (message.status != "responding") return update.run();
  // A streaming step frees the pages of the text before, a prefix of the one it writes, and
  // the next step reuses them. Zeroing them (where the library's build does so by default)
  // doubles what each step writes; the final write zeroes as usual.
  const int zeroing = KORVEL_TRY(secure_delete_setting(db));
  KORVEL_TRY(set_secure_delete(db, 0));
  // The result is held and not returned at once, so the setting is restored even when the write
  // fails. A write error is then reported ahead of a restore error.
  auto written = update.run();
  auto restored = set_secure_delete(db, zeroing);
  KORVEL_TRY(std::move(written));
  return restored;
}

// Returns up to 100 messages with a rowid below the cursor, oldest first; without a cursor it
// starts from the newest. A page also ends early when its text would pass kMaxPageTextBytes.
Result<std::vector<ChatMessage>> read_message_page(ChatStore& store, std::string_view chat_id,
                                                   std::optional<std::uint64_t> before) {
  std::vector<ChatMessage> page;
  {
    StoreLock locked = store.lock();
    Statement select = KORVEL_TRY(Statement::prepare(
        locked.db(),
        "SELECT id,chat_id,role,text,model,status,error,input_tokens,created_at,rowid "
        "FROM messages WHERE chat_id=? AND rowid<? ORDER BY rowid DESC LIMIT 100"));
    KORVEL_TRY(select.bind(1, chat_id));
    KORVEL_TRY(select.bind_u64(
        2, before.value_or(static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))));
    std::size_t total = 0;
    while (KORVEL_TRY(select.step())) {
      ChatMessage message;
      message.text = KORVEL_TRY(select.text(3));
      if (message.text.size() > kMaxPageTextBytes) return base::fail("MESSAGE_TOO_LARGE");
      total += message.text.size();
      // The message that would exceed the budget is left out and becomes the newest one of the
      // next page. A single message over the budget has already failed above, so a page is empty
      // only when no rows remain, which load_conversation relies on to stop.
      if (total > kMaxPageTextBytes && !page.empty()) break;
      message.id = KORVEL_TRY(select.text(0));
      message.chat_id = KORVEL_TRY(select.text(1));
      message.role = KORVEL_TRY(select.text(2));
      message.model = KORVEL_TRY(select.text(4));
      message.status = KORVEL_TRY(select.text(5));
      message.error = KORVEL_TRY(select.optional_text(6));
      message.input_tokens = KORVEL_TRY(select.optional_u64(7));
      message.created_at = KORVEL_TRY(select.u64(8));
      message.ordinal = KORVEL_TRY(select.u64(9));
      page.push_back(std::move(message));
    }
  }
  std::reverse(page.begin(), page.end());
  // Attachments are looked up after the lock scope has closed, because list_attachments is given
  // the store itself.
  for (auto& message : page)
    message.attachments = KORVEL_TRY(list_attachments(store, chat_id, message.id));
  return page;
}

Result<json::JsonValue> read_history_page(ChatStore& store, std::string_view chat_id,
                                          std::optional<std::uint64_t> before) {
  HistoryPage out;
  out.messages = KORVEL_TRY(read_message_page(store, chat_id, before));
  // The page is oldest first, so its front is the next cursor. With ordinals 41 to 140 the query
  // below asks for rowids under 41. An empty page uses 0, which ordinary positive rowids never
  // fall below.
  const std::uint64_t oldest = out.messages.empty() ? 0 : out.messages.front().ordinal;
  {
    StoreLock locked = store.lock();
    Statement older = KORVEL_TRY(Statement::prepare(
        locked.db(), "SELECT EXISTS(SELECT 1 FROM messages WHERE chat_id=? AND rowid<?)"));
    KORVEL_TRY(older.bind(1, chat_id));
    KORVEL_TRY(older.bind_u64(2, oldest));
    if (!KORVEL_TRY(older.step())) return std::unexpected(database_unavailable_error());
    out.has_older = KORVEL_TRY(older.u64(0)) != 0;
  }
  out.chat = KORVEL_TRY(read_chat(store, chat_id));
  out.attachments = KORVEL_TRY(list_attachments(store, chat_id, std::nullopt));
  return json::to_json_value(out);
}

// Reads page by page from the newest back and stops with an error as soon as the text read so far
// exceeds the limit, before older pages are loaded.
Result<std::vector<ChatMessage>> load_conversation(ChatStore& store, std::string_view chat_id) {
  std::vector<std::vector<ChatMessage>> pages;
  std::optional<std::uint64_t> cursor;
  std::size_t total = 0;
  for (;;) {
    auto page = KORVEL_TRY(read_message_page(store, chat_id, cursor));
    if (page.empty()) break;
    for (const auto& message : page)
      total += message.text.size();
    if (total > kMaxConversationBytes) return base::fail("CONVERSATION_TOO_LARGE");
    // The query uses a strict less-than, so passing the oldest ordinal neither repeats nor skips a
    // message.
    cursor = page.front().ordinal;
    pages.push_back(std::move(page));
  }
  std::vector<ChatMessage> out;
  // Pages were collected newest first but are oldest first inside, so only the page order is
  // reversed: 101-200 then 1-100 becomes 1-200.
  for (auto page = pages.rbegin(); page != pages.rend(); ++page)
    for (auto& message : *page)
      out.push_back(std::move(message));
  return out;
}

json::JsonValue message_to_json(const ChatMessage& message) {
  return json::to_json_value(message);
}

json::JsonValue messages_to_json_array(const std::vector<ChatMessage>& messages) {
  return json::to_json_value(messages);
}

}  // namespace korvel::chat::store

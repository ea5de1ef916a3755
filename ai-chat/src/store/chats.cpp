/*
 * Creates, lists, edits, copies and deletes chat rows in SQLite and returns them as ChatSummary
 * values. Public functions take the store lock for their own SQL and release it before calling
 * another function that takes the store, so the helpers in the unnamed namespace expect a caller
 * that already holds it. list_chats builds the summaries without their drafts, and read_chat picks
 * one of them and adds its draft. create_chat and copy_chat write first and then return what
 * read_chat finds, so callers see the stored state. Both delete paths finish with a pass over
 * orphaned attachments.
 */
#include "korvel/chat/store/chats.hpp"

#include <algorithm>

#include "korvel/base/unicode_text.hpp"
#include "korvel/chat/store/attachments.hpp"
#include "sqlite.hpp"

namespace korvel::chat::store {

namespace json = base::json;

namespace {

// Binds the value to the first placeholder and the chat id to the second, so each statement passed
// in must put its SET value before its WHERE id.
Result<void> update_one(sqlite3* db, const char* sql, std::string_view chat_id,
                        std::string_view value) {
  Statement update = KORVEL_TRY(Statement::prepare(db, sql));
  KORVEL_TRY(update.bind(1, value));
  KORVEL_TRY(update.bind(2, chat_id));
  KORVEL_TRY(update.run());
  // SQLite counts a matched row as changed even when the new value equals the old one, so a count
  // of 0 means the id matched nothing and not that the edit was a repeat.
  if (sqlite3_changes(db) != 1) return base::fail("CHAT_NOT_FOUND");
  return {};
}

// Stores an empty title, which lets append_exchange derive one from the first user text. Columns
// not named here take their schema defaults.
Result<void> insert_chat_row(sqlite3* db, std::string_view id, std::string_view model,
                             std::string_view connection_id, std::uint64_t now) {
  Statement insert = KORVEL_TRY(Statement::prepare(
      db, "INSERT INTO chats(id,title,model,connection_id,updated_at) VALUES(?,'',?,?,?)"));
  KORVEL_TRY(insert.bind(1, id));
  KORVEL_TRY(insert.bind(2, model));
  KORVEL_TRY(insert.bind(3, connection_id));
  KORVEL_TRY(insert.bind_u64(4, now));
  return insert.run();
}

// Copies messages under fresh ids, then their attachment references, then the references that
// belong to no message yet. Only reference rows are duplicated: the copies carry the same file_id
// as the source. Runs inside the transaction opened by copy_chat, after the new chat row exists.
Result<void> copy_rows(sqlite3* db, std::string_view source_id, std::string_view copy_id) {
  // The ids are gathered first and the select is finalized at the end of the block, so no read of
  // messages is still open while the loop inserts into that table. Rowid order matters because
  // read_message_page sorts by rowid: inserting in the same order keeps the conversation in
  // sequence.
  std::vector<std::string> message_ids;
  {
    Statement select = KORVEL_TRY(
        Statement::prepare(db, "SELECT id FROM messages WHERE chat_id=? ORDER BY rowid"));
    KORVEL_TRY(select.bind(1, source_id));
    while (KORVEL_TRY(select.step()))
      message_ids.push_back(KORVEL_TRY(select.text(0)));
  }
  Statement message = KORVEL_TRY(Statement::prepare(
      db,
      "INSERT INTO messages(id,chat_id,role,text,model,status,error,input_tokens,created_at) "
      "SELECT ?,?,role,text,model,status,error,input_tokens,created_at FROM messages "
      "WHERE id=?"));
  Statement refs = KORVEL_TRY(Statement::prepare(
      db,
      "INSERT INTO attachment_refs(chat_id,file_id,message_id) "
      "SELECT ?,file_id,? FROM attachment_refs WHERE message_id=? ORDER BY rowid"));
  for (const auto& source_message : message_ids) {
    const std::string copy_message = new_record_id();
    // Both statements are prepared once and reused, so each round has to reset them before
    // binding. SQLite refuses to bind to a statement that has been stepped and not reset.
    KORVEL_TRY(message.reset());
    KORVEL_TRY(message.bind(1, copy_message));
    KORVEL_TRY(message.bind(2, copy_id));
    KORVEL_TRY(message.bind(3, source_message));
    KORVEL_TRY(message.run());
    KORVEL_TRY(refs.reset());
    KORVEL_TRY(refs.bind(1, copy_id));
    KORVEL_TRY(refs.bind(2, copy_message));
    KORVEL_TRY(refs.bind(3, source_message));
    KORVEL_TRY(refs.run());
  }
  // References with a NULL message_id are attachments waiting for the next user message. They stay
  // NULL in the copy, so append_exchange can later claim them for that chat.
  Statement drafts = KORVEL_TRY(Statement::prepare(
      db,
      "INSERT INTO attachment_refs(chat_id,file_id,message_id) "
      "SELECT ?,file_id,NULL FROM attachment_refs WHERE chat_id=? AND message_id IS NULL "
      "ORDER BY rowid"));
  KORVEL_TRY(drafts.bind(1, copy_id));
  KORVEL_TRY(drafts.bind(2, source_id));
  return drafts.run();
}

}  // namespace

// Returns pinned chats first, then the most recently updated. The inner join supplies the server
// URL and also means that a chat appears only if its connection_id has a row in connections. A
// chat is busy while a message is counting, waiting or responding, the same three states that make
// append_exchange refuse a new message.
Result<std::vector<ChatSummary>> list_chats(ChatStore& store) {
  StoreLock locked = store.lock();
  Statement select = KORVEL_TRY(
      Statement::prepare(locked.db(),
                         "SELECT c.id,c.title,c.model,c.connection_id,n.url,c.pinned,c.updated_at,"
                         "EXISTS(SELECT 1 FROM messages m WHERE m.chat_id=c.id AND m.status IN "
                         "('counting','waiting','responding')) FROM chats c JOIN connections n ON "
                         "n.id=c.connection_id ORDER BY c.pinned DESC,c.updated_at DESC"));
  std::vector<ChatSummary> out;
  while (KORVEL_TRY(select.step())) {
    ChatSummary chat;
    chat.id = KORVEL_TRY(select.text(0));
    chat.title = KORVEL_TRY(select.text(1));
    chat.model = KORVEL_TRY(select.text(2));
    chat.connection_id = KORVEL_TRY(select.text(3));
    chat.server_url = KORVEL_TRY(select.text(4));
    chat.pinned = KORVEL_TRY(select.u64(5)) != 0;
    chat.updated_at = KORVEL_TRY(select.u64(6));
    chat.busy = KORVEL_TRY(select.u64(7)) != 0;
    out.push_back(std::move(chat));
  }
  return out;
}

// Scans the full list for the id, so the summary is built in one place, then fetches the draft
// that list_chats leaves out.
Result<ChatSummary> read_chat(ChatStore& store, std::string_view chat_id) {
  auto chats = KORVEL_TRY(list_chats(store));
  auto found = std::find_if(chats.begin(), chats.end(),
                            [&](const ChatSummary& chat) { return chat.id == chat_id; });
  if (found == chats.end()) return base::fail("CHAT_NOT_FOUND");
  ChatSummary out = std::move(*found);
  StoreLock locked = store.lock();
  Statement select =
      KORVEL_TRY(Statement::prepare(locked.db(), "SELECT draft FROM chats WHERE id=?"));
  KORVEL_TRY(select.bind(1, chat_id));
  // The lock was released between the two queries, so the chat can have been deleted since the
  // list was read. This gives the same error as an id that was not found at first.
  if (!KORVEL_TRY(select.step())) return base::fail("CHAT_NOT_FOUND");
  out.draft = KORVEL_TRY(select.text(0));
  return out;
}

Result<ChatSummary> create_chat(ChatStore& store, std::string_view connection_id,
                                std::string_view model) {
  const std::string id = new_record_id();
  {
    StoreLock locked = store.lock();
    KORVEL_TRY(insert_chat_row(locked.db(), id, model, connection_id, now_millis()));
  }
  return read_chat(store, id);
}

// Applies one named edit, checking the value before the lock is taken. None of the edits touches
// updated_at, so typing a draft or renaming does not move a chat up the list.
Result<void> edit_chat_field(ChatStore& store, std::string_view chat_id, std::string_view action,
                             std::string_view value) {
  if (action == "pin") {
    StoreLock locked = store.lock();
    Statement update =
        KORVEL_TRY(Statement::prepare(locked.db(), "UPDATE chats SET pinned=? WHERE id=?"));
    // Only the exact text "true" pins; "TRUE" or "1" unpins. The flag is bound as an integer,
    // which update_one cannot do, and list_chats reads it through u64, which rejects other column
    // types.
    KORVEL_TRY(update.bind(1, std::int64_t{value == "true" ? 1 : 0}));
    KORVEL_TRY(update.bind(2, chat_id));
    KORVEL_TRY(update.run());
    if (sqlite3_changes(locked.db()) != 1) return base::fail("CHAT_NOT_FOUND");
    return {};
  }
  if (action == "model") {
    StoreLock locked = store.lock();
    return update_one(locked.db(), "UPDATE chats SET model=? WHERE id=?", chat_id, value);
  }
  if (action == "draft") {
    // Drafts are limited in bytes, while titles below are limited in Unicode scalar values after
    // trimming. A title of two spaces trims to nothing and is refused.
    if (value.size() > kMaxDraftBytes) return base::fail("MESSAGE_TOO_LARGE");
    StoreLock locked = store.lock();
    return update_one(locked.db(), "UPDATE chats SET draft=? WHERE id=?", chat_id, value);
  }
  if (action == "rename") {
    const std::string_view title = base::trim_unicode_white_space(value);
    if (title.empty() || base::count_scalar_values(title) > kMaxTitleCharacters)
      return base::fail("INVALID_CHAT_TITLE");
    StoreLock locked = store.lock();
    // Setting manual_title keeps append_exchange from replacing the name later.
    return update_one(locked.db(), "UPDATE chats SET title=?,manual_title=1 WHERE id=?", chat_id,
                      title);
  }
  return base::fail("INVALID_ACTION");
}

// Makes a second chat with the source's model, title, draft, messages and attachment references on
// the given connection. The copy is not given the source's pinned state, and its updated_at is the
// time of copying.
Result<ChatSummary> copy_chat(ChatStore& store, std::string_view source_id,
                              std::string_view connection_id) {
  const ChatSummary source = KORVEL_TRY(read_chat(store, source_id));
  const std::string copy_id = new_record_id();
  {
    StoreLock locked = store.lock();
    sqlite3* db = locked.db();
    auto copied = in_transaction(db, [&]() -> Result<void> {
      KORVEL_TRY(insert_chat_row(db, copy_id, source.model, connection_id, now_millis()));
      // insert_chat_row leaves the title empty, so the title and draft follow in a second
      // statement. manual_title is set even if the source title was automatic, so the copied title
      // stays as it is.
      Statement update = KORVEL_TRY(
          Statement::prepare(db, "UPDATE chats SET title=?,manual_title=1,draft=? WHERE id=?"));
      KORVEL_TRY(update.bind(1, source.title));
      KORVEL_TRY(update.bind(2, source.draft));
      KORVEL_TRY(update.bind(3, copy_id));
      KORVEL_TRY(update.run());
      return copy_rows(db, source_id, copy_id);
    });
    if (!copied) return std::unexpected(copied.error());
  }
  return read_chat(store, copy_id);
}

// An unknown id deletes nothing and is not an error. The orphan pass runs after the delete has
// taken effect, so an error from it does not mean the chat is still there.
Result<void> remove_chat(ChatStore& store, std::string_view chat_id) {
  {
    StoreLock locked = store.lock();
    Statement remove = KORVEL_TRY(Statement::prepare(locked.db(), "DELETE FROM chats WHERE id=?"));
    KORVEL_TRY(remove.bind(1, chat_id));
    KORVEL_TRY(remove.run());
  }
  return collect_orphan_attachments(store);
}

Result<void> remove_all_chats(ChatStore& store) {
  {
    StoreLock locked = store.lock();
    KORVEL_TRY(exec(locked.db(), "DELETE FROM chats"));
  }
  return collect_orphan_attachments(store);
}

json::JsonValue chat_to_json(const ChatSummary& chat) {
  return json::to_json_value(chat);
}

json::JsonValue chats_to_json_array(const std::vector<ChatSummary>& chats) {
  return json::to_json_value(chats);
}

}  // namespace korvel::chat::store

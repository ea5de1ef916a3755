/*
 * Opens data folders in many starting states and checks what open_store creates, repairs or
 * refuses, and that a refused folder stays as it was. The OpenStore tests build a folder of their
 * own, the StoreTest ones begin with an open store; both use the sqlite3 program to seed and
 * inspect the database from outside. An open store holds its folder until it is destroyed, so a
 * test must let go of one before it opens the same folder again. The last test covers the form of
 * record ids and the clock.
 */
#include <sys/stat.h>

#include <filesystem>

#include "korvel/chat/store/chats.hpp"
#include "korvel/chat/store/messages.hpp"
#include "store_fixture.hpp"

namespace korvel::chat::store {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;

// The opened store is destroyed on return, which frees the folder again. Calls can therefore
// follow each other on one path, and "ok" leaves a complete database behind for sqlite3 to read.
std::string open_code(const fs::path& path) {
  auto opened = open_store(path);
  return opened ? "ok" : opened.error().code;
}

TEST(OpenStore, CreatesMissingParentsWithPrivateFolders) {
  testing::TempFolder folder;
  const fs::path data = folder / "a" / "b" / "data";
  auto store = open_store(data);
  ASSERT_TRUE(store) << store.error().code;
  // The mask drops the file type bits and keeps the permissions.
  EXPECT_EQ(mode_of(data) & 0777, 0700u);
  EXPECT_EQ(mode_of(data / "attachments") & 0777, 0700u);
  EXPECT_TRUE(fs::is_regular_file(data / "instance.lock"));
  EXPECT_EQ((*store)->data_path(), fs::canonical(data));
  // The version of the schema that this store writes. The program ends its output with a newline,
  // hence "1\n".
  EXPECT_EQ(sqlite3_cli(data / "history.sqlite3", "PRAGMA user_version"), "1\n");
}

TEST(OpenStore, ExistingFolderBecomesPrivate) {
  testing::TempFolder folder;
  fs::create_directory(folder / "data");
  ::chmod((folder / "data").c_str(), 0755);
  ASSERT_EQ(open_code(folder / "data"), "ok");
  EXPECT_EQ(mode_of(folder / "data") & 0777, 0700u);
}

TEST(OpenStore, LinksAndFilesInTheWayAreRefusedAndNothingIsCreated) {
  testing::TempFolder folder;
  fs::create_directory(folder / "real");
  fs::create_directory_symlink(folder / "real", folder / "linked");
  EXPECT_EQ(open_code(folder / "linked"), "UNSAFE_STORAGE_PATH");
  // The refusal comes before anything is written: not even a lock file appears behind the link.
  EXPECT_TRUE(fs::is_empty(folder / "real"));

  testing::write_file(folder / "plain", "x");
  // A plain file in place of the folder answers with the code of a folder in use, not with the one
  // for links.
  EXPECT_EQ(open_code(folder / "plain"), "CHAT_ALREADY_RUNNING");

  // A link as attachments/ or as the database file; a dangling link too, which SQLite
  // would otherwise follow to create its target.
  const fs::path data = folder / "data";
  fs::create_directories(folder / "elsewhere");
  fs::create_directory(data);
  fs::create_directory_symlink(folder / "elsewhere", data / "attachments");
  EXPECT_EQ(open_code(data), "UNSAFE_STORAGE_PATH");
  // Each link is removed before the next is made, so each refusal has a single cause.
  fs::remove(data / "attachments");
  // An empty file would be accepted as a new database, as EmptyFileBecomesVersionOne shows, so it
  // is the link that is refused here and not the content.
  testing::write_file(folder / "elsewhere" / "db", "");
  fs::create_symlink(folder / "elsewhere" / "db", data / "history.sqlite3");
  EXPECT_EQ(open_code(data), "UNSAFE_STORAGE_PATH");
  fs::remove(data / "history.sqlite3");
  fs::create_symlink(folder / "elsewhere" / "missing", data / "history.sqlite3");
  EXPECT_EQ(open_code(data), "UNSAFE_STORAGE_PATH");
  EXPECT_FALSE(fs::exists(folder / "elsewhere" / "missing"));
}

TEST(OpenStore, SecondHolderIsRefusedAndTheFirstKeepsWorking) {
  testing::TempFolder folder;
  auto first = open_store(folder / "data");
  ASSERT_TRUE(first);
  // The second open comes from the same process, so the lock must also hold between two stores in
  // one program.
  EXPECT_EQ(open_code(folder / "data"), "CHAT_ALREADY_RUNNING");
  EXPECT_TRUE(write_meta(**first, "selected_chat", "x"));
  // Destroys the store inside the result, which releases the lock; the open after it has to
  // succeed.
  first->reset();
  EXPECT_EQ(open_code(folder / "data"), "ok");
}

TEST(OpenStore, SchemaColumnsInTheirOrder) {
  testing::TempFolder folder;
  ASSERT_EQ(open_code(folder / "data"), "ok");
  // The table function lists columns in their declared order, so a column moved or added in the
  // schema fails here too.
  const auto columns = [&](const std::string& table) {
    return sqlite3_cli(folder / "data" / "history.sqlite3",
                       "SELECT group_concat(name, ',') FROM pragma_table_info('" + table + "')");
  };
  EXPECT_EQ(columns("meta"), "key,value\n");
  EXPECT_EQ(columns("connections"), "id,url,has_key,remembered\n");
  EXPECT_EQ(columns("chats"),
            "id,title,manual_title,model,connection_id,pinned,updated_at,draft\n");
  EXPECT_EQ(columns("messages"),
            "id,chat_id,role,text,model,status,error,input_tokens,created_at\n");
  EXPECT_EQ(columns("attachments"), "id,name,bytes,mime,kind,sha256\n");
  EXPECT_EQ(columns("attachment_refs"), "chat_id,file_id,message_id\n");
  // The chat comes first and the time second, so the index can give one chat's messages in order
  // of time.
  EXPECT_EQ(sqlite3_cli(folder / "data" / "history.sqlite3",
                        "SELECT group_concat(name, ',') FROM pragma_index_info('messages_chat')"),
            "chat_id,created_at\n");
  // The WAL mode is kept in the database file, so it can be read after the store has closed.
  EXPECT_EQ(sqlite3_cli(folder / "data" / "history.sqlite3", "PRAGMA journal_mode"), "wal\n");
}

TEST(OpenStore, ForeignNewerAndDamagedDatabasesAreLeftAsTheyAre) {
  struct Case {
    const char* name;
    std::string seed;  // SQL for sqlite3, or raw bytes when `raw`
    bool raw;
    const char* code;
  };
  // Version 2 is one above the known 1, and a negative one is no version of ours. The foreign
  // table has version 0 like a new file, so the version alone must not decide that a database is
  // empty. The last seed has no SQLite header at all.
  const Case cases[] = {
      {"newer", "CREATE TABLE t(x);INSERT INTO t VALUES(1);PRAGMA user_version=2;", false,
       "HISTORY_VERSION_TOO_NEW"},
      {"negative", "CREATE TABLE t(x);PRAGMA user_version=-1;", false,
       "LOCAL_DATABASE_UNAVAILABLE"},
      {"foreign chats", "CREATE TABLE chats(id TEXT, other TEXT);", false,
       "LOCAL_DATABASE_UNAVAILABLE"},
      {"not sqlite", std::string(4096, 'x'), true, "LOCAL_DATABASE_UNAVAILABLE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempFolder folder;
    const fs::path data = folder / "data";
    fs::create_directory(data);
    if (c.raw)
      testing::write_file(data / "history.sqlite3", c.seed);
    else
      sqlite3_cli(data / "history.sqlite3", c.seed);
    // A dump compares tables and rows; the bytes that are no database cannot be dumped and are
    // compared as they are.
    const std::string before = c.raw ? testing::read_file(data / "history.sqlite3")
                                     : sqlite3_cli(data / "history.sqlite3", ".dump");
    EXPECT_EQ(open_code(data), c.code);
    const std::string after = c.raw ? testing::read_file(data / "history.sqlite3")
                                    : sqlite3_cli(data / "history.sqlite3", ".dump");
    EXPECT_EQ(before, after);
  }
}

TEST(OpenStore, EmptyFileBecomesVersionOne) {
  testing::TempFolder folder;
  fs::create_directory(folder / "data");
  // SQLite takes a file of zero bytes as an empty database, so it gets the schema like a missing
  // one.
  testing::write_file(folder / "data" / "history.sqlite3", "");
  ASSERT_EQ(open_code(folder / "data"), "ok");
  EXPECT_EQ(sqlite3_cli(folder / "data" / "history.sqlite3", "PRAGMA user_version"), "1\n");
}

TEST_F(StoreTest, BusyMessagesAreRepairedOnOpenAndNothingElse) {
  auto chat = create_chat(*store, "conn-1", "m");
  ASSERT_TRUE(chat);
  // The repair runs on open, so the store is closed while the rows are put in and opened again
  // afterwards.
  store.reset();
  const std::string insert =
      "INSERT INTO messages(id,chat_id,role,text,model,status,error,created_at) VALUES";
  // Rows a, b and c have the three busy states, d has already failed with its own error, and e is
  // a user message.
  sql(insert + "('a','" + chat->id + "','assistant','t','m','counting',NULL,1),('b','" + chat->id +
      "','assistant','t','m','waiting',NULL,2),('c','" + chat->id +
      "','assistant','partial','m','responding',NULL,3),('d','" + chat->id +
      "','assistant','t','m','failed','X',4),('e','" + chat->id +
      "','user','t','m','completed',NULL,5)");
  reopen();
  // The busy rows end as interrupted with APP_CLOSED and keep their text, such as "partial"; d
  // keeps its error X.
  EXPECT_EQ(sql("SELECT id,text,status,ifnull(error,'-') FROM messages ORDER BY rowid"),
            "a|t|interrupted|APP_CLOSED\nb|t|interrupted|APP_CLOSED\n"
            "c|partial|interrupted|APP_CLOSED\nd|t|failed|X\ne|t|completed|-\n");
  const std::string once = sql(".dump");
  // A second open finds no busy rows, so the whole dump must stay the same.
  reopen();
  EXPECT_EQ(sql(".dump"), once);
}

TEST_F(StoreTest, CheckpointLeavesTheStoreUsable) {
  ASSERT_TRUE(create_chat(*store, "conn-1", "m"));
  EXPECT_TRUE(checkpoint_store(*store));
  EXPECT_TRUE(create_chat(*store, "conn-1", "m"));
  // One chat from before the checkpoint and one from after it.
  EXPECT_EQ(sql("SELECT count(*) FROM chats"), "2\n");
}

TEST(RecordIds, FormAndCheck) {
  const std::string id = new_record_id();
  ASSERT_EQ(id.size(), 36u);
  // In the 36 characters of a UUID, position 14 holds the version, 4 for random ids, and position
  // 19 the variant, one of 8, 9, a or b.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_TRUE(check_record_id(id));
  // Neither version nor variant is right here, so the check looks at the form alone.
  EXPECT_TRUE(check_record_id("00000000-0000-0000-0000-000000000000"));
  std::string upper = id;
  for (auto& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string plain = id;
  std::erase(plain, '-');
  // Other common spellings of the same id are refused, so one record cannot be named by two
  // different strings.
  for (const auto& refused : {upper, plain, "{" + id + "}", "urn:uuid:" + id, std::string()})
    EXPECT_EQ(check_record_id(refused).error().code, "INVALID_LOCAL_ID") << refused;
  // The bound has thirteen digits; a clock in seconds gives ten and would fail.
  EXPECT_GT(now_millis(), 1'600'000'000'000u);
}

}  // namespace
}  // namespace korvel::chat::store

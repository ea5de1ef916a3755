/*
 * Opens the chat history, a SQLite database in a private data directory, and hands it out as a
 * ChatStore. The open runs in a fixed order: directory, instance lock, path checks, connection
 * settings, schema and repair, then a collection of orphan attachments. Each step relies on the
 * ones before it, and a failure closes what was opened so far. The connection is opened without
 * SQLite's own mutex, so StoreLock is what keeps threads from using it at the same time. Record
 * ids, the clock and the id check used by the attachment code are here too.
 */
#include "korvel/chat/store/chat_store.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <system_error>

#include "korvel/base/uuid.hpp"
#include "korvel/chat/store/attachments.hpp"
#include "korvel/platform/instance_lock.hpp"
#include "sqlite.hpp"

namespace korvel::chat::store {

namespace fs = std::filesystem;

// Holds the store's mutex for as long as it lives; the connection it gives out must not be used
// after that.
StoreLock::StoreLock(ChatStore& store)
    : store_(store), guard_(store.mutex_), db_(store.database_) {}

ChatStore::ChatStore(fs::path data_path, sqlite3* database, base::UniqueFd instance_lock)
    : data_path_(std::move(data_path)),
      database_(database),
      instance_lock_(std::move(instance_lock)) {}

// The database is closed before the instance lock is let go, so that the next program to get the
// lock does not meet this connection still open.
ChatStore::~ChatStore() {
  sqlite3_close_v2(database_);
  instance_lock_.reset();
}

namespace {

// Only a database without any page yet takes it. A streamed reply is rewritten whole many
// times; larger pages make each rewrite fewer frames of the write-ahead log to write,
// checksum and copy back.
constexpr const char* kPageSize = "PRAGMA page_size=65536";

// SQLite does not store foreign_keys in the file, so it is set on every open; the REFERENCES and
// ON DELETE CASCADE clauses of the schema depend on it. With synchronous=FULL the write-ahead log
// is synced at each commit.
constexpr const char* kSettings =
    "PRAGMA foreign_keys=ON;PRAGMA journal_mode=WAL;PRAGMA synchronous=FULL;";

// Runs on every open and leaves existing tables alone. Deleting a chat takes its messages and
// attachment references along, but the attachments rows stay until the collection. A connection
// still used by a chat, or an attachment still referenced, cannot be deleted.
constexpr const char* kCreate =
    "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY,value TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS connections(id TEXT PRIMARY KEY,url TEXT NOT NULL,"
    "has_key INTEGER NOT NULL,remembered INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS chats(id TEXT PRIMARY KEY,title TEXT NOT NULL,"
    "manual_title INTEGER NOT NULL DEFAULT 0,model TEXT NOT NULL,"
    "connection_id TEXT NOT NULL REFERENCES connections(id),pinned INTEGER NOT NULL DEFAULT 0,"
    "updated_at INTEGER NOT NULL,draft TEXT NOT NULL DEFAULT '');"
    "CREATE TABLE IF NOT EXISTS messages(id TEXT PRIMARY KEY,"
    "chat_id TEXT NOT NULL REFERENCES chats(id) ON DELETE CASCADE,role TEXT NOT NULL,"
    "text TEXT NOT NULL,model TEXT NOT NULL,status TEXT NOT NULL,error TEXT,"
    "input_tokens INTEGER,created_at INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS messages_chat ON messages(chat_id,created_at);"
    "CREATE TABLE IF NOT EXISTS attachments(id TEXT PRIMARY KEY,name TEXT NOT NULL,"
    "bytes INTEGER NOT NULL,mime TEXT NOT NULL,kind TEXT NOT NULL,sha256 TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS attachment_refs("
    "chat_id TEXT NOT NULL REFERENCES chats(id) ON DELETE CASCADE,"
    "file_id TEXT NOT NULL REFERENCES attachments(id),"
    "message_id TEXT REFERENCES messages(id) ON DELETE CASCADE,"
    "PRIMARY KEY(chat_id,file_id));";

// A reply still in progress in the file was cut off when an earlier run ended, since the instance
// lock is held by now, so it is marked as interrupted. Version 1 is the newest that configure
// accepts.
constexpr const char* kRepairAndVersion =
    "UPDATE messages SET status='interrupted',error='APP_CLOSED' "
    "WHERE status IN ('counting','waiting','responding');"
    "PRAGMA user_version=1;";

// The columns are listed in table order, because check_columns compares by position.
struct TableColumns {
  const char* query;
  std::vector<std::string_view> columns;
};

// A table of the same name made by something else keeps its own columns through
// CREATE IF NOT EXISTS; the positional inserts would then write the wrong columns.
Result<void> check_columns(sqlite3* db) {
  const std::array<TableColumns, 6> tables{{
      {"PRAGMA table_info(meta)", {"key", "value"}},
      {"PRAGMA table_info(connections)", {"id", "url", "has_key", "remembered"}},
      {"PRAGMA table_info(chats)",
       {"id", "title", "manual_title", "model", "connection_id", "pinned", "updated_at", "draft"}},
      {"PRAGMA table_info(messages)",
       {"id", "chat_id", "role", "text", "model", "status", "error", "input_tokens", "created_at"}},
      {"PRAGMA table_info(attachments)", {"id", "name", "bytes", "mime", "kind", "sha256"}},
      {"PRAGMA table_info(attachment_refs)", {"chat_id", "file_id", "message_id"}},
  }};
  for (const auto& table : tables) {
    Statement info = KORVEL_TRY(Statement::prepare(db, table.query));
    std::size_t at = 0;
    while (KORVEL_TRY(info.step())) {
      const std::string name = KORVEL_TRY(info.text(1));
      // Extra, renamed and reordered columns fail here, missing trailing ones after the loop:
      // connections with only id, url and has_key ends at 3 instead of 4. Field 1 of a table_info
      // row is the column name.
      if (at >= table.columns.size() || name != table.columns[at])
        return std::unexpected(database_unavailable_error());
      ++at;
    }
    if (at != table.columns.size()) return std::unexpected(database_unavailable_error());
  }
  return {};
}

// Creates, checks and repairs in one transaction, so a database with foreign columns is left as it
// was found. BEGIN IMMEDIATE takes the write lock at the start, not at the first change.
Result<void> run_schema_script(sqlite3* db) {
  KORVEL_TRY(exec(db, "BEGIN IMMEDIATE"));
  auto result = [&]() -> Result<void> {
    KORVEL_TRY(exec(db, kCreate));
    KORVEL_TRY(check_columns(db));
    KORVEL_TRY(exec(db, kRepairAndVersion));
    return exec(db, "COMMIT");
  }();
  // SQLite ends the transaction itself on some errors; autocommit is 0 only while one is still
  // open and needs the rollback.
  if (!result && sqlite3_get_autocommit(db) == 0) (void)exec(db, "ROLLBACK");
  return result;
}

Error storage() {
  return storage_unavailable_error();
}
Error fail_code(std::string_view code) {
  return Error{std::string(code), 0};
}

// Steps 1 to 3 of the open: the directory made when missing, refused when it is a link.
Result<fs::path> resolve_data_directory(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    std::error_code ec;
    if (path.has_parent_path() && path.parent_path() != path) {
      fs::create_directories(path.parent_path(), ec);
      if (ec) return std::unexpected(storage());
    }
    // The umask can alter the mode given to mkdir, so chmod sets it to exactly 0700. A directory
    // that already exists keeps its mode.
    if (::mkdir(path.c_str(), 0777) != 0 || ::chmod(path.c_str(), 0700) != 0)
      return std::unexpected(storage());
  }
  // stat above followed links; lstat looks at the last component itself, which must not be one.
  if (::lstat(path.c_str(), &info) != 0) return std::unexpected(storage());
  if (S_ISLNK(info.st_mode)) return std::unexpected(fail_code("UNSAFE_STORAGE_PATH"));
  if (path.native().find('\0') != std::string::npos) return std::unexpected(storage());
  // Links in the parent directories are allowed and resolved here. The result is absolute, so
  // later paths do not depend on the working directory, and different spellings of one directory
  // give the instance lock the same path.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(storage());
  fs::path out(resolved);
  ::free(resolved);
  return out;
}

// Same rules as for the data directory, but with a single mkdir, as the parent exists by now.
Result<void> prepare_attachment_folder(const fs::path& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) {
    if (::mkdir(folder.c_str(), 0777) != 0 || ::chmod(folder.c_str(), 0700) != 0)
      return std::unexpected(storage());
  }
  if (::lstat(folder.c_str(), &info) != 0) return std::unexpected(storage());
  if (S_ISLNK(info.st_mode)) return std::unexpected(fail_code("UNSAFE_STORAGE_PATH"));
  return {};
}

// A missing file is fine, because SQLite creates it on open.
Result<void> check_database_path(const fs::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) {
    // A dangling link is also "nothing there" to stat; SQLite would then create its target.
    if (::lstat(file.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
      return std::unexpected(fail_code("UNSAFE_STORAGE_PATH"));
    return {};
  }
  if (::lstat(file.c_str(), &info) != 0) return std::unexpected(storage());
  if (S_ISLNK(info.st_mode)) return std::unexpected(fail_code("UNSAFE_STORAGE_PATH"));
  return {};
}

// Owns the connection until the store takes it.
struct Connection {
  // sqlite3_open_v2 can set a handle even when it fails, and that one has to be closed as well.
  sqlite3* db = nullptr;
  ~Connection() {
    if (db != nullptr) sqlite3_close_v2(db);
  }
};

// The timeout comes first, so the statements after it wait up to 5 seconds for a lock instead of
// failing at once.
Result<void> configure(sqlite3* db) {
  if (sqlite3_busy_timeout(db, 5000) != SQLITE_OK)
    return std::unexpected(database_unavailable_error());
  // Must precede kSettings: the page size can no longer change once the database is in WAL mode.
  KORVEL_TRY(exec(db, kPageSize));
  KORVEL_TRY(exec(db, kSettings));
  Statement version = KORVEL_TRY(Statement::prepare(db, "PRAGMA user_version"));
  if (!KORVEL_TRY(version.step())) return std::unexpected(database_unavailable_error());
  const std::int64_t value = KORVEL_TRY(version.i64(0));
  if (value < 0 || value > 0xffffffffLL) return std::unexpected(database_unavailable_error());
  // A new database reads 0 and one opened before reads 1. Anything higher is refused here, before
  // the schema script would set it back to 1.
  if (value >= 2) return std::unexpected(fail_code("HISTORY_VERSION_TOO_NEW"));
  return {};
}

}  // namespace

// The instance lock is taken before the attachment folder and the database are touched, so a
// second program stops without changing either. The repair of unfinished messages relies on this
// too.
Result<std::unique_ptr<ChatStore>> open_store(const fs::path& data_directory) {
  const fs::path data_path = KORVEL_TRY(resolve_data_directory(data_directory));
  auto lock = platform::acquire_instance_lock(data_path);
  if (!lock) return std::unexpected(fail_code("CHAT_ALREADY_RUNNING"));
  KORVEL_TRY(prepare_attachment_folder(data_path / "attachments"));
  const fs::path database = data_path / "history.sqlite3";
  KORVEL_TRY(check_database_path(database));

  Connection connection;
  // With SQLITE_OPEN_URI a name starting with "file:" would be read as a URI; the resolved path
  // starts with "/" and is taken as a plain file name.
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(database.c_str(), &connection.db, flags, nullptr) != SQLITE_OK)
    return std::unexpected(database_unavailable_error());
  KORVEL_TRY(configure(connection.db));
  if (!run_schema_script(connection.db)) return std::unexpected(database_unavailable_error());

  // The exchange leaves null in `connection`, so its destructor does not close the handle the
  // store now owns.
  auto store = std::make_unique<ChatStore>(data_path, std::exchange(connection.db, nullptr),
                                           std::move(*lock));
  // Clears what earlier runs left over, such as a file written without its row. If it fails, the
  // store is destroyed on return, which closes the database and frees the lock.
  KORVEL_TRY(collect_orphan_attachments(*store));
  return store;
}

Result<void> checkpoint_store(ChatStore& store) {
  StoreLock locked = store.lock();
  Statement checkpoint = KORVEL_TRY(Statement::prepare(locked.db(), "PRAGMA wal_checkpoint(FULL)"));
  if (!KORVEL_TRY(checkpoint.step())) return std::unexpected(database_unavailable_error());
  if (KORVEL_TRY(checkpoint.i64(0)) != 0) return std::unexpected(fail_code("HISTORY_BUSY"));
  return {};
}

std::string new_record_id() {
  return base::new_uuid_text();
}

// Milliseconds since 1970, with 0 for a clock set earlier. The nanoseconds are cut, not rounded: 5
// s and 7,900,000 ns give 5007.
std::uint64_t now_millis() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(now.tv_sec) * 1000 +
         static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000;
}

// Accepts only the one canonical spelling, by parsing the text, writing it out again in lower case
// and comparing. An id can therefore be matched as plain text in SQL and used as a file name, as
// it holds only hex digits and dashes.
Result<void> check_record_id(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto bytes = base::parse_uuid_text(text);
  if (!bytes || text.size() != 36) return std::unexpected(fail_code("INVALID_LOCAL_ID"));
  std::string rendered;
  for (std::size_t i = 0; i < bytes->size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits: 32 digits and 4
    // dashes make the 36 characters required above.
    if (i == 4 || i == 6 || i == 8 || i == 10) rendered += '-';
    rendered += kHex[(*bytes)[i] >> 4];
    rendered += kHex[(*bytes)[i] & 0xf];
  }
  if (rendered != text) return std::unexpected(fail_code("INVALID_LOCAL_ID"));
  return {};
}

}  // namespace korvel::chat::store

/*
 * Wraps SQLite statements so that each call returns a Result and a handle is finalized when its
 * owner goes away. The usual order is prepare, bind, then step with column reads, or run when no
 * rows are wanted; reset allows another round. SQLite failures, including constraint errors, are
 * folded into the single database-unavailable error. Bind positions start at 1 and column indexes
 * at 0.
 */
#include "sqlite.hpp"

#include <limits>

namespace korvel::chat::store {

namespace {
Result<void> bound(int rc) {
  if (rc != SQLITE_OK) return std::unexpected(database_unavailable_error());
  return {};
}
}  // namespace

Result<Statement> Statement::prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* statement = nullptr;
  // SQLite reports success with a null handle for SQL that is empty or only a comment, so the
  // handle is checked too. Only the first statement in the text is compiled.
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &statement, nullptr) !=
          SQLITE_OK ||
      statement == nullptr) {
    sqlite3_finalize(statement);
    return std::unexpected(database_unavailable_error());
  }
  return Statement(statement);
}

Statement::~Statement() {
  if (statement_ != nullptr) sqlite3_finalize(statement_);
}

Result<void> Statement::reset() {
  // sqlite3_reset repeats the error of the previous step, which step has already reported, so its
  // result is ignored. Clearing the bindings sets every parameter to NULL, so no value leaks into
  // the next round.
  sqlite3_reset(statement_);
  return bound(sqlite3_clear_bindings(statement_));
}

// SQLite makes its own copy, so the text may be a temporary.
Result<void> Statement::bind(int position, std::string_view text) {
  return bound(sqlite3_bind_text64(statement_, position, text.data(), text.size(), SQLITE_TRANSIENT,
                                   SQLITE_UTF8));
}

// SQLite keeps only the pointer: the text must stay alive and unchanged until the statement is
// finalized or the parameter is bound again.
Result<void> Statement::bind_borrowed(int position, std::string_view text) {
  return bound(sqlite3_bind_text64(statement_, position, text.data(), text.size(), SQLITE_STATIC,
                                   SQLITE_UTF8));
}

Result<void> Statement::bind(int position, std::int64_t value) {
  return bound(sqlite3_bind_int64(statement_, position, value));
}

Result<void> Statement::bind_u64(int position, std::uint64_t value) {
  // SQLite integers are signed 64-bit, so 2^63 and above would be stored as negative numbers,
  // which u64 refuses to read back.
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::unexpected(database_unavailable_error());
  return bind(position, static_cast<std::int64_t>(value));
}

Result<void> Statement::bind_null(int position) {
  return bound(sqlite3_bind_null(statement_, position));
}

Result<void> Statement::bind_optional(int position, const std::optional<std::string>& text) {
  return text ? bind(position, *text) : bind_null(position);
}

Result<void> Statement::bind_optional_u64(int position, const std::optional<std::uint64_t>& value) {
  return value ? bind_u64(position, *value) : bind_null(position);
}

// True means a row is ready to read, false that the statement has finished. Column values belong
// to the current row and are gone after the next step or reset.
Result<bool> Statement::step() {
  const int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(database_unavailable_error());
}

// Steps to the end and discards any rows, so a write is complete when this returns.
Result<void> Statement::run() {
  while (KORVEL_TRY(step())) {
  }
  return {};
}

Result<std::string> Statement::text(int column) const {
  // The type is checked before the value is fetched, because SQLite would otherwise convert a
  // number to text. NULL fails here too; optional_text is for columns that may hold it.
  if (sqlite3_column_type(statement_, column) != SQLITE_TEXT)
    return std::unexpected(database_unavailable_error());
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  // The size is asked for after the text, the order in which SQLite gives the byte count of the
  // UTF-8 form. Using it keeps embedded zero bytes.
  const int size = sqlite3_column_bytes(statement_, column);
  if (bytes == nullptr) return std::string();
  return std::string(bytes, static_cast<std::size_t>(size));
}

Result<std::optional<std::string>> Statement::optional_text(int column) const {
  if (sqlite3_column_type(statement_, column) == SQLITE_NULL) return std::nullopt;
  return KORVEL_TRY(text(column));
}

Result<std::int64_t> Statement::i64(int column) const {
  if (sqlite3_column_type(statement_, column) != SQLITE_INTEGER)
    return std::unexpected(database_unavailable_error());
  return sqlite3_column_int64(statement_, column);
}

Result<std::uint64_t> Statement::u64(int column) const {
  const std::int64_t value = KORVEL_TRY(i64(column));
  // A negative value is an error; a cast would turn -1 into 18446744073709551615.
  if (value < 0) return std::unexpected(database_unavailable_error());
  return static_cast<std::uint64_t>(value);
}

Result<std::optional<std::uint64_t>> Statement::optional_u64(int column) const {
  if (sqlite3_column_type(statement_, column) == SQLITE_NULL) return std::nullopt;
  return KORVEL_TRY(u64(column));
}

Result<void> exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
    return std::unexpected(database_unavailable_error());
  return {};
}

// Returns 0 for off, 1 for on and 2 for fast, the numbering set_secure_delete uses to index its
// table.
Result<int> secure_delete_setting(sqlite3* db) {
  Statement pragma = KORVEL_TRY(Statement::prepare(db, "PRAGMA secure_delete"));
  if (!KORVEL_TRY(pragma.step())) return std::unexpected(database_unavailable_error());
  const std::int64_t setting = KORVEL_TRY(pragma.i64(0));
  if (setting < 0 || setting > 2) return std::unexpected(database_unavailable_error());
  return static_cast<int>(setting);
}

Result<void> set_secure_delete(sqlite3* db, int setting) {
  static constexpr const char* kSettings[] = {"PRAGMA secure_delete=OFF", "PRAGMA secure_delete=ON",
                                              "PRAGMA secure_delete=FAST"};
  // Keeps the index inside the three-entry table.
  if (setting < 0 || setting > 2) return std::unexpected(database_unavailable_error());
  return exec(db, kSettings[setting]);
}

}  // namespace korvel::chat::store

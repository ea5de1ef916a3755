// The store's thin layer over SQLite: prepared statements with bound values, typed column
// reads that refuse a value of the wrong type, and the store transaction. Every failure is
// LOCAL_DATABASE_UNAVAILABLE; SQLite's detail is dropped. Used under the store lock only.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "korvel/chat/store/chat_store.hpp"

namespace korvel::chat::store {

class Statement {
 public:
  static Result<Statement> prepare(sqlite3* db, std::string_view sql);
  Statement(Statement&& other) noexcept : statement_(std::exchange(other.statement_, nullptr)) {}
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Ready to run again with new values.
  Result<void> reset();
  // Positions count from 1.
  Result<void> bind(int position, std::string_view text);
  // Without a copy: `text` must stay unchanged until the statement is reset or dropped.
  Result<void> bind_borrowed(int position, std::string_view text);
  Result<void> bind(int position, std::int64_t value);
  Result<void> bind_u64(int position, std::uint64_t value);
  Result<void> bind_null(int position);
  Result<void> bind_optional(int position, const std::optional<std::string>& text);
  Result<void> bind_optional_u64(int position, const std::optional<std::uint64_t>& value);

  // True while a row is ready; false once done.
  Result<bool> step();
  // Steps to the end, for statements that return no row.
  Result<void> run();

  Result<std::string> text(int column) const;
  Result<std::optional<std::string>> optional_text(int column) const;
  // A non-negative integer.
  Result<std::uint64_t> u64(int column) const;
  Result<std::optional<std::uint64_t>> optional_u64(int column) const;
  Result<std::int64_t> i64(int column) const;

 private:
  explicit Statement(sqlite3_stmt* statement) : statement_(statement) {}
  sqlite3_stmt* statement_;
};

// Runs a batch of statements with no values.
Result<void> exec(sqlite3* db, const char* sql);

// The connection's "PRAGMA secure_delete" (0 off, 1 on, 2 fast), and setting it.
Result<int> secure_delete_setting(sqlite3* db);
Result<void> set_secure_delete(sqlite3* db, int setting);

// The store transaction: "BEGIN DEFERRED", `work`, "COMMIT"; a failure after the begin rolls
// back when SQLite is still inside the transaction.
template <class Work>
auto in_transaction(sqlite3* db, Work&& work) -> decltype(work()) {
  if (!exec(db, "BEGIN DEFERRED")) return std::unexpected(database_unavailable_error());
  auto result = work();
  if (result) {
    if (exec(db, "COMMIT")) return result;
    result = std::unexpected(database_unavailable_error());
  }
  if (sqlite3_get_autocommit(db) == 0) (void)exec(db, "ROLLBACK");
  return result;
}

}  // namespace korvel::chat::store

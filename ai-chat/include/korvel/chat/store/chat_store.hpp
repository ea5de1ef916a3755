// The chat program's history store: the data directory (history.sqlite3, attachments/,
// instance.lock), its one SQLite connection and the rules every store operation shares.
//
// `open_store` is called once at start-up; the returned `ChatStore` lives as long as the
// process and is shared by reference. The instance lock is taken before the database is
// opened, so a second copy of the program changes nothing. Every store operation takes the
// store lock for each of its database steps (`ChatStore::lock`), so any thread may call any
// operation; steps never interleave. Operations block (disk, fsync): call them from worker
// threads.
//
// Codes: LOCAL_STORAGE_UNAVAILABLE (a file-system step failed), UNSAFE_STORAGE_PATH (the data
// directory, attachments/ or history.sqlite3 is a symbolic link), CHAT_ALREADY_RUNNING (the
// instance lock cannot be taken), LOCAL_DATABASE_UNAVAILABLE (any SQLite failure, a database
// of another program, a column of the wrong type), HISTORY_VERSION_TOO_NEW (schema version 2
// or more; nothing touched), HISTORY_BUSY (the checkpoint did not finish), INVALID_LOCAL_ID.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "korvel/base/unique_fd.hpp"
#include "korvel/chat/store/error.hpp"

struct sqlite3;

namespace korvel::chat::store {

class ChatStore;

// The store lock held: the one way to the connection.
class StoreLock {
 public:
  explicit StoreLock(ChatStore& store);
  sqlite3* db() const { return db_; }
  ChatStore& store() const { return store_; }

 private:
  ChatStore& store_;
  std::unique_lock<std::mutex> guard_;
  sqlite3* db_;
};

class ChatStore {
 public:
  ChatStore(std::filesystem::path data_path, sqlite3* database, base::UniqueFd instance_lock);
  ChatStore(const ChatStore&) = delete;
  ChatStore& operator=(const ChatStore&) = delete;
  // Closes the connection, then releases the instance lock.
  ~ChatStore();

  // The data directory, absolute and with every link resolved.
  const std::filesystem::path& data_path() const { return data_path_; }
  std::filesystem::path attachments_path() const { return data_path_ / "attachments"; }

  StoreLock lock() { return StoreLock(*this); }

 private:
  friend class StoreLock;
  std::filesystem::path data_path_;
  std::mutex mutex_;
  sqlite3* database_;
  base::UniqueFd instance_lock_;
};

Result<std::unique_ptr<ChatStore>> open_store(const std::filesystem::path& data_directory);

// "PRAGMA wal_checkpoint(FULL)": HISTORY_BUSY when it could not finish.
Result<void> checkpoint_store(ChatStore& store);

// A fresh version-4 UUID as 36 lower-case characters.
std::string new_record_id();
// Milliseconds since the Unix epoch; 0 for a clock set before it.
std::uint64_t now_millis();
// INVALID_LOCAL_ID unless `text` is exactly a record id (36 lower-case characters, hyphens).
Result<void> check_record_id(std::string_view text);

}  // namespace korvel::chat::store

// A store opened on a fresh temporary data directory, one saved connection in it, and
// Debian's sqlite3 to seed and inspect the file from outside the store.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "korvel/chat/store/chat_store.hpp"
#include "korvel/chat/store/meta.hpp"
#include "korvel/testing/files.hpp"
#include "korvel/testing/run_program.hpp"

namespace korvel::chat::store {

// Runs SQL on the database file with the sqlite3 program; its standard output.
inline std::string sqlite3_cli(const std::filesystem::path& database, const std::string& sql) {
  const auto run = testing::run_program(KORVEL_SQLITE3, {database.string(), sql});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return run.out;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reopen();
    Preferences defaults;
    ASSERT_TRUE(store_connection_settings(*store, defaults,
                                          Connection{"conn-1", "http://127.0.0.1:1", false, true}));
  }

  void reopen() {
    store.reset();
    auto opened = open_store(data);
    ASSERT_TRUE(opened) << opened.error().code;
    store = std::move(*opened);
  }

  std::filesystem::path database() const { return data / "history.sqlite3"; }
  std::string sql(const std::string& text) {
    // The store's own connection keeps WAL content the CLI reads through the same files.
    return sqlite3_cli(database(), text);
  }

  testing::TempFolder folder;
  std::filesystem::path data = folder.path() / "data";
  std::unique_ptr<ChatStore> store;
};

}  // namespace korvel::chat::store

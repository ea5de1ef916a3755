/*
 * Keeps preferences and connection details in SQLite. Preferences are one JSON text in the
 * key-value table meta, which also holds the id of the current connection, while the connection
 * itself has a row in connections. Both saving paths run validate_preferences before they write.
 * Loading parses the text again, and failures to parse are reported as INVALID_DATA.
 */
#include "korvel/chat/store/meta.hpp"

#include <array>

#include "korvel/base/unicode_text.hpp"
#include "sqlite.hpp"

namespace korvel::chat::store {

namespace json = base::json;

namespace {

Error invalid_preferences() {
  return Error{"INVALID_PREFERENCES", 0};
}

// Inserts or overwrites one key. It expects the lock to be held, so it can also run inside the
// transaction of store_connection_settings.
Result<void> upsert_meta(sqlite3* db, std::string_view key, std::string_view value) {
  Statement insert = KORVEL_TRY(
      Statement::prepare(db,
                         "INSERT INTO meta(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET "
                         "value=excluded.value"));
  KORVEL_TRY(insert.bind(1, key));
  KORVEL_TRY(insert.bind(2, value));
  return insert.run();
}

json::ReadOptions preference_options() {
  json::ReadOptions options;
  // Input such as {"theme":"dark","theme":"light"} is an error, so neither value silently wins.
  options.refuse_duplicate_keys = true;
  return options;
}

}  // namespace

// A missing key gives nullopt, which callers can tell apart from a stored empty string.
Result<std::optional<std::string>> read_meta(ChatStore& store, std::string_view key) {
  StoreLock locked = store.lock();
  Statement select =
      KORVEL_TRY(Statement::prepare(locked.db(), "SELECT value FROM meta WHERE key=?"));
  KORVEL_TRY(select.bind(1, key));
  if (!KORVEL_TRY(select.step())) return std::nullopt;
  return KORVEL_TRY(select.text(0));
}

Result<void> write_meta(ChatStore& store, std::string_view key, std::string_view value) {
  StoreLock locked = store.lock();
  return upsert_meta(locked.db(), key, value);
}

// Locale and theme must match a listed name exactly, including case. The output budget may be 1 to
// 131072, both ends included. The model name may be empty and is limited to 160 bytes, not
// characters, without control characters.
Result<void> validate_preferences(const Preferences& preferences) {
  static constexpr std::array<std::string_view, 15> kLocales{
      "auto", "cs", "da", "de", "en", "es", "fr", "hr", "it", "lt", "nl", "pl", "pt", "ro", "sv"};
  bool locale = false;
  for (const auto known : kLocales)
    locale = locale || preferences.locale == known;
  if (!locale) return std::unexpected(invalid_preferences());
  if (preferences.theme != "dark" && preferences.theme != "light" && preferences.theme != "system")
    return std::unexpected(invalid_preferences());
  if (preferences.output_budget < 1 || preferences.output_budget > 131072)
    return std::unexpected(invalid_preferences());
  if (preferences.preferred_model.size() > 160 ||
      base::contains_control_character(preferences.preferred_model))
    return std::unexpected(invalid_preferences());
  return {};
}

// Checks only that the text parses as Preferences; the permitted values are checked by
// validate_preferences. The parser's own error is dropped in favour of one fixed code.
Result<Preferences> preferences_from_text(std::string_view text) {
  auto read = json::read_json_bytes<Preferences>(text, preference_options());
  if (!read) return std::unexpected(invalid_data_error());
  return *read;
}

Result<Preferences> preferences_from_json(const json::JsonValue& value) {
  auto read = json::read_json_value<Preferences>(value, preference_options());
  if (!read) return std::unexpected(invalid_data_error());
  return *read;
}

std::string preferences_to_text(const Preferences& preferences) {
  return json::write_json_compact(preferences);
}

json::JsonValue preferences_to_json(const Preferences& preferences) {
  return json::to_json_value(preferences);
}

json::JsonValue connection_to_json(const Connection& connection) {
  return json::to_json_value(connection);
}

// A store with no saved preferences yields the defaults. Stored text that does not parse is
// returned as an error and is not replaced by defaults.
Result<Preferences> load_preferences(ChatStore& store) {
  const auto text = KORVEL_TRY(read_meta(store, "preferences"));
  if (!text) return Preferences{};
  return preferences_from_text(*text);
}

Result<void> save_preferences(ChatStore& store, const Preferences& preferences) {
  KORVEL_TRY(validate_preferences(preferences));
  return write_meta(store, "preferences", preferences_to_text(preferences));
}

// Saves the preferences and, if given, the connection in one transaction, so the current
// connection id and its row change together. Without a connection, the stored one stays current.
Result<void> store_connection_settings(ChatStore& store, const Preferences& preferences,
                                       const std::optional<Connection>& connection) {
  KORVEL_TRY(validate_preferences(preferences));
  StoreLock locked = store.lock();
  sqlite3* db = locked.db();
  return in_transaction(db, [&]() -> Result<void> {
    if (connection) {
      // The upsert updates an existing row in place. INSERT OR REPLACE would delete and re-insert
      // it, which matters because chats refer to connections by id.
      Statement insert = KORVEL_TRY(Statement::prepare(
          db,
          "INSERT INTO connections(id,url,has_key,remembered) VALUES(?,?,?,?) "
          "ON CONFLICT(id) DO UPDATE SET url=excluded.url,has_key=excluded.has_key,"
          "remembered=excluded.remembered"));
      KORVEL_TRY(insert.bind(1, connection->id));
      KORVEL_TRY(insert.bind(2, connection->url));
      KORVEL_TRY(insert.bind(3, std::int64_t{connection->has_key ? 1 : 0}));
      KORVEL_TRY(insert.bind(4, std::int64_t{connection->remembered ? 1 : 0}));
      KORVEL_TRY(insert.run());
      // Uses upsert_meta and not write_meta, which would take the store lock already held here.
      KORVEL_TRY(upsert_meta(db, "connection", connection->id));
    }
    return upsert_meta(db, "preferences", preferences_to_text(preferences));
  });
}

// Finds the connection whose id is stored in meta. If that key is absent, the subquery is NULL and
// the comparison matches no row, so the result is nullopt. The remembered flag is returned, not
// used as a filter.
Result<std::optional<Connection>> load_remembered_connection(ChatStore& store) {
  StoreLock locked = store.lock();
  Statement select =
      KORVEL_TRY(Statement::prepare(locked.db(),
                                    "SELECT id,url,has_key,remembered FROM connections "
                                    "WHERE id=(SELECT value FROM meta WHERE key='connection')"));
  if (!KORVEL_TRY(select.step())) return std::nullopt;
  Connection out;
  out.id = KORVEL_TRY(select.text(0));
  out.url = KORVEL_TRY(select.text(1));
  out.has_key = KORVEL_TRY(select.i64(2)) != 0;
  out.remembered = KORVEL_TRY(select.i64(3)) != 0;
  return out;
}

}  // namespace korvel::chat::store

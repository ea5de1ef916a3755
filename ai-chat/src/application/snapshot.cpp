/*
 * Gathers the state the front end shows into one JSON object, from the store and from the
 * backend's shared slots. Each slot is locked only for its own read, so the parts may stem from
 * slightly different moments. Any store read that fails ends the whole snapshot with its error.
 */
#include "korvel/chat/application/snapshot.hpp"

#include "korvel/base/utf8.hpp"
#include "korvel/chat/store/chats.hpp"
#include "korvel/chat/store/meta.hpp"

namespace korvel::chat::application {

using base::json::JsonValue;

Result<JsonValue> state_snapshot(Backend& backend) {
  if (!backend.store) return std::unexpected(database_unavailable_error());
  store::ChatStore& s = *backend.store;
  JsonValue snapshot = JsonValue::object();
  snapshot["version"] = std::string(kChatVersion);
  snapshot["preferences"] = store::preferences_to_json(KORVEL_TRY(store::load_preferences(s)));
  // Held as a local copy, so the lock is released before the connection is turned into JSON; no
  // connection gives null.
  SharedConnection current = *backend.current_connection.lock();
  snapshot["connection"] = current ? store::connection_to_json(current->stored()) : JsonValue();
  snapshot["secret_status"] = *backend.secret_status.lock();
  snapshot["discovery"] = *backend.discovery.lock();
  snapshot["chats"] = store::chats_to_json_array(KORVEL_TRY(store::list_chats(s)));
  const auto selected = KORVEL_TRY(store::read_meta(s, "selected_chat"));
  snapshot["selected_chat"] = selected ? JsonValue(*selected) : JsonValue();
  // A path from the environment may hold bytes that are not UTF-8: shown, not refused.
  snapshot["data_directory"] = base::decode_utf8_lossy(s.data_path().string());
  return snapshot;
}

}  // namespace korvel::chat::application

/*
 * Runs the chat actions on the store and gives their results back as JSON. Copying, deleting and
 * clearing hold the `replying` lock for their whole run and refuse with CHAT_BUSY when a reply is
 * in the way. Refreshing discovery is the one action that waits on the network, and it takes the
 * backend's locks only once the answer is there.
 */
#include "korvel/chat/application/operations.hpp"

#include "korvel/chat/application/connections.hpp"
#include "korvel/chat/store/attachments.hpp"
#include "korvel/chat/store/chats.hpp"
#include "korvel/chat/store/messages.hpp"

namespace korvel::chat::application {

namespace asio = boost::asio;
using base::json::JsonValue;

namespace {

Error chat_busy() {
  return Error{"CHAT_BUSY", 0};
}

Result<JsonValue> listed_chats(Backend& backend) {
  return store::chats_to_json_array(KORVEL_TRY(store::list_chats(*backend.store)));
}

}  // namespace

Result<JsonValue> chat_detail(Backend& backend, std::string_view chat_id,
                              std::optional<std::uint64_t> before) {
  return store::read_history_page(*backend.store, chat_id, before);
}

asio::awaitable<Result<JsonValue>> discover_current_server(std::shared_ptr<Backend> backend) {
  // The shared pointer keeps this client alive during the wait even if another connection is saved
  // meanwhile.
  const SharedConnection connection = KORVEL_CO_TRY(require_connection(*backend));
  auto discovered = co_await discover_within_limit(connection);
  JsonValue record = KORVEL_CO_TRY(std::move(discovered));
  // Two separate sections: the record belongs to the connection only while it is current.
  bool still_current;
  {
    const auto current = backend->current_connection.lock();
    // Compared by id and not by pointer: saving the same connection again makes a new object with
    // the same id, and the record still fits it.
    still_current = *current && (*current)->stored().id == connection->stored().id;
  }
  // After a switch the caller still gets the record, but the shared one is left alone.
  if (still_current) *backend->discovery.lock() = record;
  co_return record;
}

Result<JsonValue> new_chat(Backend& backend, std::string_view model) {
  const SharedConnection connection = KORVEL_TRY(require_connection(backend));
  // The id stored with the chat is what connection_for_chat compares later.
  return store::chat_to_json(
      KORVEL_TRY(store::create_chat(*backend.store, connection->stored().id, model)));
}

Result<JsonValue> edit_chat(Backend& backend, std::string_view chat_id, std::string_view action,
                            std::string_view value) {
  // Takes no `replying` lock, so a running reply is no reason to refuse the edit here.
  KORVEL_TRY(store::edit_chat_field(*backend.store, chat_id, action, value));
  return listed_chats(backend);
}

// The `replying` lock is held across the store work below so that no reply starts for the
// chat while it is copied or removed.
Result<JsonValue> clone_chat(Backend& backend, std::string_view chat_id) {
  const auto replying = backend.replying.lock();
  if (replying->contains(std::string(chat_id))) return std::unexpected(chat_busy());
  const SharedConnection connection = KORVEL_TRY(require_connection(backend));
  // The copy gets the current connection's id, not the source's, so a chat from an earlier
  // connection can be carried on under the present one.
  return store::chat_to_json(
      KORVEL_TRY(store::copy_chat(*backend.store, chat_id, connection->stored().id)));
}

Result<JsonValue> delete_chat(Backend& backend, std::string_view chat_id) {
  const auto replying = backend.replying.lock();
  if (replying->contains(std::string(chat_id))) return std::unexpected(chat_busy());
  KORVEL_TRY(store::remove_chat(*backend.store, chat_id));
  return listed_chats(backend);
}

Result<JsonValue> clear_history(Backend& backend) {
  const auto replying = backend.replying.lock();
  // Every chat goes, so a reply in any of them blocks the clearing, not just one in a given chat.
  if (!replying->empty()) return std::unexpected(chat_busy());
  KORVEL_TRY(store::remove_all_chats(*backend.store));
  // Nothing is left to list, so the store is not read again.
  return JsonValue::array();
}

Result<JsonValue> remove_attachment(Backend& backend, std::string_view chat_id,
                                    std::string_view file_id) {
  KORVEL_TRY(store::remove_draft_attachment(*backend.store, chat_id, file_id));
  return store::attachments_to_json_array(
      KORVEL_TRY(store::list_attachments(*backend.store, chat_id, std::nullopt)));
}

}  // namespace korvel::chat::application

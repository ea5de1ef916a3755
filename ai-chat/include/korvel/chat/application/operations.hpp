// The front-end's operations on chats: a history page, discovery of the current server, and
// making, editing, copying and removing chats and draft attachments. The bridge reads each
// request's arguments and calls these; their answers are the front-end's JSON forms.
//
// Codes: CONNECTION_REQUIRED ("discover", "new_chat", "clone_chat" without a current
// connection), CHAT_BUSY (copying or removing a chat whose reply runs, clearing while any
// runs), SERVER_TIMEOUT (discovery over 10 s), and those of the store and of discovery,
// passed on unchanged. A refused operation changes nothing.
//
// Threads: any thread; the store work blocks its thread. The `replying` lock is held across
// the store work of a copy, a removal and the clearing, so no reply can start for a chat
// meanwhile; it is taken before the current connection's lock. Discovery holds no lock while
// it waits on the network.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "korvel/base/json/value.hpp"
#include "korvel/chat/application/backend.hpp"

namespace korvel::chat::application {

// {"chat", "messages", "has_older", "attachments"}: the newest page, or the one before the
// message `before`.
Result<base::json::JsonValue> chat_detail(Backend& backend, std::string_view chat_id,
                                          std::optional<std::uint64_t> before);

// The current server's discovery record, within 10 s; kept as the backend's discovery only
// while the connection it was made for is still current. A failure keeps the old record.
boost::asio::awaitable<Result<base::json::JsonValue>> discover_current_server(
    std::shared_ptr<Backend> backend);

// A new chat of the current connection: its summary.
Result<base::json::JsonValue> new_chat(Backend& backend, std::string_view model);
// Every chat's summary after the edit, in list order.
Result<base::json::JsonValue> edit_chat(Backend& backend, std::string_view chat_id,
                                        std::string_view action, std::string_view value);
// A copy for the current connection (whichever the source was made for): its summary.
Result<base::json::JsonValue> clone_chat(Backend& backend, std::string_view chat_id);
// The remaining chats' summaries. Removing an unknown chat succeeds.
Result<base::json::JsonValue> delete_chat(Backend& backend, std::string_view chat_id);
// Every chat removed: an empty array. Preferences, connections and the selection stay.
Result<base::json::JsonValue> clear_history(Backend& backend);
// The chat's remaining draft attachments.
Result<base::json::JsonValue> remove_attachment(Backend& backend, std::string_view chat_id,
                                                std::string_view file_id);

}  // namespace korvel::chat::application

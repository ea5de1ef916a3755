// Sending a chat turn: the checks that decide whether it may start, in a fixed order, the
// exchange stored (the user's message and the assistant placeholder), the reply registered
// in `Backend::replying` and its task started. Also the stop of one chat's reply.
//
// Codes of send_message, in the order they can arise: CONNECTION_REQUIRED, CHAT_NOT_FOUND,
// CHAT_CONNECTION_CHANGED (the chat or the discovery belongs to another connection),
// MODEL_NOT_AVAILABLE, MODEL_NOT_READY, EMPTY_MESSAGE, APP_CLOSING, CHAT_BUSY,
// ACTIVE_CHAT_LIMIT (8 chats replying), MESSAGE_TOO_LARGE, and those of the store. Every
// failure before the registration changes nothing; a failure to read the answer's page or
// list leaves the turn running.
//
// Threads: a command task of the runtime; it blocks on the store, holding the registry lock
// across the exchange's transaction. The reply task goes to a strand of its own on the
// caller's executor.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "korvel/base/json/value.hpp"
#include "korvel/chat/application/backend.hpp"

namespace korvel::chat::application {

inline constexpr std::size_t kMaxReplyingChats = 8;

// {"message_id", "detail" (the chat's newest page), "chats" (the whole list)}.
boost::asio::awaitable<Result<base::json::JsonValue>> send_message(std::shared_ptr<Backend> backend,
                                                                   std::string chat_id,
                                                                   std::string text);

// Asks the chat's running reply, if any, to stop; the reply ends "interrupted" on its own.
void cancel_reply(Backend& backend, std::string_view chat_id);

}  // namespace korvel::chat::application

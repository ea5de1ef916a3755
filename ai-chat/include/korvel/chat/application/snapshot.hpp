// The state snapshot: everything the front-end draws outside one chat, in one object of the
// keys "version", "preferences", "connection", "secret_status", "discovery", "chats",
// "selected_chat", "data_directory" in that order. The key is never part of it.
//
// Threads: any thread; blocks on the store; each member is read under its own lock, one at a
// time. It writes nothing; a failed store read is its error, nothing partial is returned.
#pragma once

#include "korvel/base/json/value.hpp"
#include "korvel/chat/application/backend.hpp"

namespace korvel::chat::application {

inline constexpr std::string_view kChatVersion = "1.0.4";

Result<base::json::JsonValue> state_snapshot(Backend& backend);

}  // namespace korvel::chat::application

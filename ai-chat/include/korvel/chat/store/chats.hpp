// The chats of the history store: their summaries as the window lists them, and create,
// read, list, edit, copy and remove. Each database step takes the store lock; `copy_chat`
// holds it for its whole transaction. Any thread.
//
// Codes: CHAT_NOT_FOUND, INVALID_ACTION (an edit action other than "pin", "model", "draft",
// "rename"), INVALID_CHAT_TITLE, MESSAGE_TOO_LARGE (a draft over 1 MiB),
// LOCAL_DATABASE_UNAVAILABLE (also for a connection id that is not saved), and those of the
// orphan collection after a removal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/base/json/record.hpp"
#include "korvel/chat/store/chat_store.hpp"

namespace korvel::chat::store {

struct ChatSummary {
  std::string id;
  std::string title;
  std::string model;
  std::string connection_id;
  std::string server_url;
  bool pinned = false;
  std::uint64_t updated_at = 0;
  std::string draft;  // filled by read_chat only
  bool busy = false;
};

inline constexpr std::size_t kMaxDraftBytes = 1024 * 1024;
inline constexpr std::size_t kMaxTitleCharacters = 100;

Result<ChatSummary> create_chat(ChatStore& store, std::string_view connection_id,
                                std::string_view model);
Result<ChatSummary> read_chat(ChatStore& store, std::string_view chat_id);
// Pinned first, each group newest first.
Result<std::vector<ChatSummary>> list_chats(ChatStore& store);
Result<void> edit_chat_field(ChatStore& store, std::string_view chat_id, std::string_view action,
                             std::string_view value);
// A copy for `connection_id` sharing the source's attachment files.
Result<ChatSummary> copy_chat(ChatStore& store, std::string_view source_id,
                              std::string_view connection_id);
Result<void> remove_chat(ChatStore& store, std::string_view chat_id);
Result<void> remove_all_chats(ChatStore& store);

// The JSON forms of the record below.
base::json::JsonValue chat_to_json(const ChatSummary& chat);
base::json::JsonValue chats_to_json_array(const std::vector<ChatSummary>& chats);

}  // namespace korvel::chat::store

// The window's form of a chat; a list of chats is an array of these.
template <>
struct korvel::base::json::Record<korvel::chat::store::ChatSummary> {
  using C = korvel::chat::store::ChatSummary;
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr auto fields = std::make_tuple(
      defaulted("id", &C::id), defaulted("title", &C::title), defaulted("model", &C::model),
      defaulted("connection_id", &C::connection_id), defaulted("server_url", &C::server_url),
      defaulted("pinned", &C::pinned), defaulted("updated_at", &C::updated_at),
      defaulted("draft", &C::draft), defaulted("busy", &C::busy));
};

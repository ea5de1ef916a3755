// The messages of a chat: storing a turn (the user's message and the assistant placeholder
// the reply fills), rewriting that placeholder while a reply streams, history pages for the
// window and the whole conversation for a request. Each database step takes the store lock;
// `append_exchange` holds it for its whole transaction. Any thread.
//
// Codes: MESSAGE_TOO_LARGE (a user text over 1 MiB; a stored text over 8 MiB read back),
// CHAT_BUSY (a reply of the chat is still running), RESPONSE_TOO_LARGE (assistant text over
// 8 MiB), CONVERSATION_TOO_LARGE (over 32 MiB of text), CHAT_NOT_FOUND (a page of an unknown
// chat), LOCAL_DATABASE_UNAVAILABLE (also for a negative or mistyped column).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/base/json/record.hpp"
#include "korvel/chat/store/attachments.hpp"
#include "korvel/chat/store/chat_store.hpp"
#include "korvel/chat/store/chats.hpp"

namespace korvel::chat::store {

struct ChatMessage {
  std::string id;
  std::uint64_t ordinal = 0;  // the row's rowid: order and page cursor
  std::string chat_id;
  std::string role;
  std::string text;
  std::string model;
  std::string status;
  std::optional<std::string> error;
  std::optional<std::uint64_t> input_tokens;
  std::uint64_t created_at = 0;
  std::vector<Attachment> attachments;
};

inline constexpr std::size_t kMaxUserTextBytes = 1024 * 1024;
inline constexpr std::size_t kMaxAssistantTextBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxPageTextBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxPageMessages = 100;
inline constexpr std::size_t kMaxConversationBytes = 32 * 1024 * 1024;

// Stores the user's message and the "counting" assistant placeholder, moves the chat's draft
// attachments to the user message, clears the draft and may give the chat its title.
// Returns the placeholder.
Result<ChatMessage> append_exchange(ChatStore& store, std::string_view chat_id,
                                    std::string_view text, std::string_view model);
// Writes text, status, error and input tokens of the message's row (none left: no error).
// A "responding" step, one of a streamed reply's many, leaves the pages it frees unzeroed.
Result<void> update_assistant_message(ChatStore& store, const ChatMessage& message);
// At most 100 messages and 8 MiB of text (at least one message) before `before`, oldest
// first, with their attachments.
Result<std::vector<ChatMessage>> read_message_page(ChatStore& store, std::string_view chat_id,
                                                   std::optional<std::uint64_t> before);
// What the window shows of a chat at a time: its summary, a page of messages, whether older
// ones exist, and the chat's draft attachments.
struct HistoryPage {
  ChatSummary chat;
  std::vector<ChatMessage> messages;
  bool has_older = false;
  std::vector<Attachment> attachments;
};

// The page's JSON form.
Result<base::json::JsonValue> read_history_page(ChatStore& store, std::string_view chat_id,
                                                std::optional<std::uint64_t> before);
// Every message of the chat, oldest first.
Result<std::vector<ChatMessage>> load_conversation(ChatStore& store, std::string_view chat_id);

// The first 60 characters of the text's words joined by one blank.
std::string automatic_title(std::string_view text);

// The JSON forms of the record below.
base::json::JsonValue message_to_json(const ChatMessage& message);
base::json::JsonValue messages_to_json_array(const std::vector<ChatMessage>& messages);

}  // namespace korvel::chat::store

// The window's form of a message; "error" and "input_tokens" are null when absent.
template <>
struct korvel::base::json::Record<korvel::chat::store::ChatMessage> {
  using M = korvel::chat::store::ChatMessage;
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr auto fields = std::make_tuple(
      defaulted("id", &M::id), defaulted("ordinal", &M::ordinal), defaulted("chat_id", &M::chat_id),
      defaulted("role", &M::role), defaulted("text", &M::text), defaulted("model", &M::model),
      defaulted("status", &M::status), optional("error", &M::error),
      optional("input_tokens", &M::input_tokens), defaulted("created_at", &M::created_at),
      defaulted("attachments", &M::attachments));
};

template <>
struct korvel::base::json::Record<korvel::chat::store::HistoryPage> {
  using P = korvel::chat::store::HistoryPage;
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr auto fields = std::make_tuple(
      defaulted("chat", &P::chat), defaulted("messages", &P::messages),
      defaulted("has_older", &P::has_older), defaulted("attachments", &P::attachments));
};

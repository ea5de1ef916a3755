// The conversation of a Responses request (`instructions` and `input`) as the chat messages
// of its internal chat request: messages, function calls and their outputs, and reasoning
// items whose sealed turn replaces the turn the client replayed. Also the history digest
// that binds a sealed turn to the messages before it, and the check that every tool call is
// answered once, in order.
//
// Nothing is kept: all state lives for one conversion. Reads the reasoning key and, for
// attached files, the user file store; any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "korvel/base/clock.hpp"
#include "korvel/base/error.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/http/auth.hpp"
#include "korvel/server/responses/reasoning_state.hpp"
#include "korvel/server/responses/context.hpp"

namespace korvel::server::responses {

inline constexpr std::size_t max_input_items = 1024;

// An authenticated client key ("key:" identity) granted "inference" (or "admin"): the only
// callers that may receive or replay sealed reasoning.
bool is_verified_client_key(const http::Auth& caller);

// Turns one "input_file" part of a user message into its chat text part, counting it
// against the request's file limits.
using InputFileReader =
    std::function<base::Result<base::json::JsonValue>(const base::json::JsonValue&)>;

// What a conversion reads besides the request.
struct ConversationContext {
  const ReasoningKey& key;
  const http::Auth& caller;
  std::string_view fingerprint;  // the model fingerprint of the request
  const base::Clock& clock;      // read just before a token is opened
  InputFileReader input_file;
};

// The chat messages (a JSON array) of `request`, tool sequence checked, or the first
// refusal (status 400, or 409 for a token of another model configuration).
base::Result<base::json::JsonValue> convert_conversation(const ConversationContext& context,
                                                         const base::json::JsonValue& request);

// The same with the server's key, clock and file store.
base::Result<base::json::JsonValue> build_chat_messages(const ResponsesApi& api,
                                                        const http::Auth& caller,
                                                        const base::json::JsonValue& request,
                                                        std::string_view fingerprint);

// Lower-case hex SHA-256 of the compact JSON array of the first `count` messages ("[]" for
// none). `messages` is an array; `count` at most its size.
std::string history_digest(const base::json::JsonValue& messages, std::size_t count);

// Every tool call answered by tool messages before any other message and by the end, each
// answer naming a call still open, and no call id (1 to 128 bytes) used twice.
// "INVALID_INPUT", "INVALID_TOOL_SEQUENCE", "MISSING_TOOL_OUTPUT", all 400.
base::Result<void> check_tool_call_sequence(const base::json::JsonValue& messages);

}  // namespace korvel::server::responses

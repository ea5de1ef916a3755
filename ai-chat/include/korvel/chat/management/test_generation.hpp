// One small generation to try an installed model: the prompt's input tokens counted, then an
// answer of at most 64 output tokens, not streamed and not stored. Runs on the connection's
// client key, never the administrator session. Any thread.
//
// Codes: those of discovery and check_model_ready, of send_bounded_request and of
// read_response_output; INVALID_SERVER_RESPONSE (no input-token count of at least 1),
// GENERATION_FAILED (a reply neither "completed" nor "incomplete").
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "korvel/base/json/value.hpp"
#include "korvel/chat/application/backend.hpp"

namespace korvel::chat::management {

inline constexpr std::uint64_t kProbeOutputTokens = 64;

// {"text", "status", "input_tokens", "model"}.
boost::asio::awaitable<Result<base::json::JsonValue>> generate_response(
    application::SharedConnection connection, std::string model, std::string text);

// The request body: "model", "input", and "reasoning" {"effort": "none"} when the model's
// record lists that effort.
base::json::JsonValue test_generation_body(const base::json::JsonValue& model_record,
                                           const std::string& model, const std::string& text);

}  // namespace korvel::chat::management

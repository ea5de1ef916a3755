// A stored conversation as the "input" of a Responses request, and the text of a reply that
// was not streamed. Reads the store (its lock, step by step); any thread.
//
// Codes: MODEL_IMAGE_UNAVAILABLE, MODEL_FILE_UNAVAILABLE, IMAGE_LIMIT (a fifth image),
// INPUT_FILE_LIMIT (a ninth file, or over 16 MiB of files), CONVERSATION_TOO_LARGE (over
// 32 MiB), EMPTY_MESSAGE, INVALID_SERVER_RESPONSE, UNSUPPORTED_RESPONSE_OUTPUT, and those of
// load_conversation and read_attachment.
#pragma once

#include <string>
#include <string_view>

#include "korvel/base/json/value.hpp"
#include "korvel/chat/store/chat_store.hpp"

namespace korvel::chat::transport {

inline constexpr std::size_t kMaxInputImages = 4;
inline constexpr std::size_t kMaxInputFiles = 8;
inline constexpr std::uint64_t kMaxInputFileBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxInputBytes = 32 * 1024 * 1024;

// The chat's messages but `leave_out_id`, as user and assistant turns; images and files as
// base64 parts where the model's record and the capabilities allow them.
Result<base::json::JsonValue> build_responses_input(store::ChatStore& store,
                                                    std::string_view chat_id,
                                                    std::string_view leave_out_id,
                                                    const base::json::JsonValue& model_record,
                                                    const base::json::JsonValue& capabilities);

// The "output_text" parts of the reply's "message" items, joined; "reasoning" items skipped.
Result<std::string> read_response_output(const base::json::JsonValue& reply);

}  // namespace korvel::chat::transport

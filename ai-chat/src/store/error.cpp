/*
 * Builds the Error values that pair a short code with an HTTP-style status, and turns them into
 * JSON.
 */
#include "korvel/chat/store/error.hpp"

namespace korvel::chat {

// Accepts 1 to 128 ASCII letters, digits or underscores, whatever the locale.
bool is_valid_error_code(std::string_view code) {
  if (code.empty() || code.size() > 128) return false;
  for (const char c : code) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

Error error_from_code(std::string_view code) {
  return error_from_code(code, 0);
}

Error error_from_code(std::string_view code, std::uint16_t status) {
  // An unacceptable code is replaced but its status is kept: "chat-busy" with 409 becomes
  // SERVER_REQUEST_FAILED with 409.
  return Error{is_valid_error_code(code) ? std::string(code) : "SERVER_REQUEST_FAILED", status};
}

Error storage_unavailable_error() {
  return Error{"LOCAL_STORAGE_UNAVAILABLE", 0};
}
Error database_unavailable_error() {
  return Error{"LOCAL_DATABASE_UNAVAILABLE", 0};
}
Error invalid_data_error() {
  return Error{"INVALID_DATA", 0};
}

base::json::JsonValue error_to_json(const Error& error) {
  base::json::JsonValue out = base::json::JsonValue::object();
  out["code"] = error.code;
  // Zero means no status and is written as null.
  if (error.status == 0)
    out["status"] = nullptr;
  else
    out["status"] = static_cast<std::uint64_t>(error.status);
  return out;
}

}  // namespace korvel::chat

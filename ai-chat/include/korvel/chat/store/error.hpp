// The chat program's failure value: `base::Error` whose code keeps the chat's code rule (1 to
// 128 characters of A-Z, a-z, 0-9 and "_") and whose status is the HTTP status of the server
// reply that produced it, 0 for every local or transport failure (written as null). The
// constructors keep nothing of the failure they replace. Pure functions; any thread.
#pragma once

#include <string_view>

#include "korvel/base/error.hpp"
#include "korvel/base/json/value.hpp"

namespace korvel::chat {

using base::Error;
using base::Result;

// True when `code` is 1 to 128 bytes, each an ASCII letter, digit or "_".
bool is_valid_error_code(std::string_view code);

// An error with `code` when it keeps the code rule, else SERVER_REQUEST_FAILED; no status.
Error error_from_code(std::string_view code);
// The same with a reply's status, for codes taken from a server's error body.
Error error_from_code(std::string_view code, std::uint16_t status);

Error storage_unavailable_error();
Error database_unavailable_error();
Error invalid_data_error();

// {"code": text, "status": number or null}.
base::json::JsonValue error_to_json(const Error& error);

}  // namespace korvel::chat

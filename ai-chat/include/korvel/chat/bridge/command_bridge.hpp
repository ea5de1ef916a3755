// The one command the front-end calls: a request {"op": NAME, ...arguments} as JSON text,
// answered with one JSON value or one `Error` (its JSON form through error_to_json). The
// window hands over the page's text and delivers the answer; the bridge does the rest.
//
// Codes: APP_CLOSING (every request while the program closes), INVALID_ACTION (text over
// 16 MiB, nested over 128 levels, not JSON, no or an unknown "op", a required argument missing
// or not a string), INVALID_DATA (a preferences value that does not read), ATTACHMENT_NOT_FOUND
// and UNSUPPORTED_FILE_TYPE (a preview), INVALID_LINK and LINK_UNAVAILABLE (a link),
// APP_CLOSE_TIMEOUT, HISTORY_WRITE_FAILED, and those of the operations, passed on unchanged. A
// refused request changes nothing.
//
// Threads: any number of calls may run at once, each a task of the multi-threaded runtime on
// a strand of its own; blocking work (keyring, a save) goes to the blocking pool.
#pragma once

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "korvel/base/json/value.hpp"
#include "korvel/chat/application/backend.hpp"

namespace korvel::chat::bridge {

inline constexpr std::size_t kMaxRequestBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxRequestDepth = 128;

// The request as the page sent it.
boost::asio::awaitable<Result<base::json::JsonValue>> chat_command(
    std::shared_ptr<application::Backend> backend, std::string request_text);

// The requests the bridge does not answer itself.
boost::asio::awaitable<Result<base::json::JsonValue>> dispatch_application_op(
    std::shared_ptr<application::Backend> backend, base::json::JsonValue request);

// The member's text, or INVALID_ACTION when the request is no object or the member is
// missing or not a string.
Result<std::string> required_text_argument(const base::json::JsonValue& request,
                                           std::string_view name);

}  // namespace korvel::chat::bridge

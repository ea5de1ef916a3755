// The address rule for a server the user types: a plain http or https origin. Pure; any
// thread.
#pragma once

#include <string>
#include <string_view>

#include "korvel/chat/store/error.hpp"

namespace korvel::chat::transport {

// The ASCII origin of `typed` (scheme "://" host, ":" port only when not the default, no
// trailing "/"), or INVALID_SERVER_URL: over 2048 bytes, not an absolute http or https URL
// with a host, or carrying a user, a password, a query, a fragment or a path other than "/".
Result<std::string> check_server_url(std::string_view typed);

}  // namespace korvel::chat::transport

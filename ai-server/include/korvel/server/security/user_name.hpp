// The rule for administrator user names. Pure function; any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace korvel::server::security {

inline constexpr std::size_t kMaxUsernameScalars = 254;

// True when `name` (already trimmed) may be stored as the administrator's user name: well-
// formed UTF-8, 1 to 254 scalar values, nothing below U+0020 nor in U+007F..U+009F.
bool is_valid_admin_username(std::string_view name);

}  // namespace korvel::server::security

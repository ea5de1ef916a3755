// Text rules of administrator user names and passwords: trimming of Unicode white space
// (korvel/base/white_space.hpp) and lengths in Unicode scalar values. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "korvel/base/white_space.hpp"

namespace korvel::server::security {

using base::trim_unicode_white_space;

inline constexpr std::size_t kMaxUsernameScalars = 254;

// Unicode scalar values in `text` (exact for well-formed UTF-8; otherwise every byte that is
// not a continuation byte counts one).
std::size_t count_scalar_values(std::string_view text);

// True when `name` (already trimmed) may be stored as the administrator's user name: well-
// formed UTF-8, 1 to 254 scalar values, nothing below U+0020 nor in U+007F..U+009F.
bool is_valid_admin_username(std::string_view name);

}  // namespace korvel::server::security

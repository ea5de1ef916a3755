/*
 * Accepts an administrator name that is non-empty valid UTF-8 without control characters, limited
 * in Unicode scalar values, not bytes.
 */
#include "korvel/server/security/user_name.hpp"

#include "korvel/base/unicode_text.hpp"
#include "korvel/base/utf8.hpp"

namespace korvel::server::security {

bool is_valid_admin_username(std::string_view name) {
  if (name.empty() || !base::is_valid_utf8(name) || base::contains_control_character(name))
    return false;
  return base::count_scalar_values(name) <= kMaxUsernameScalars;
}

}  // namespace korvel::server::security

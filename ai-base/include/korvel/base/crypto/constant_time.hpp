// Comparison of secrets (digests, CSRF values, user names) whose duration does not depend on
// where the first difference lies. Pure function; any thread.
#pragma once

#include <string_view>

namespace korvel::base::crypto {

// True when both have the same length and equal bytes. The lengths are compared first (a
// length is not secret); then every byte is compared without stopping early.
bool constant_time_eq(std::string_view a, std::string_view b);

}  // namespace korvel::base::crypto

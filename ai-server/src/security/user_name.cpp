#include "korvel/server/security/user_name.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <climits>
#include <cstdint>

namespace korvel::server::security {

namespace {

// Decodes the scalar value starting at `at`; a negative value for an ill-formed sequence.
UChar32 next_scalar(std::string_view text, std::int32_t& at) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  UChar32 c = 0;
  U8_NEXT(s, at, length, c);
  return c;
}

bool is_control(UChar32 c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f);
}

}  // namespace

std::size_t count_scalar_values(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

bool is_valid_admin_username(std::string_view name) {
  if (name.empty() || name.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  std::size_t scalars = 0;
  std::int32_t at = 0;
  const auto size = static_cast<std::int32_t>(name.size());
  while (at < size) {
    const UChar32 c = next_scalar(name, at);
    if (c < 0 || is_control(c)) return false;
    if (++scalars > kMaxUsernameScalars) return false;
  }
  return true;
}

}  // namespace korvel::server::security

// Lower-casing for texts that are compared without regard to case. The Unicode form uses
// the root locale (never the process locale), for host names and component file paths; the
// ASCII form folds A-Z alone, for protocol words. Pure; any thread may call them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvel::base {

// The lower-case form of UTF-8 text, or none when `text` is not valid UTF-8.
std::optional<std::string> to_lower_unicode(std::string_view text);

// 'A' to 'Z' become 'a' to 'z'; every other byte stays as it is.
constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string ascii_lower(std::string_view text);

}  // namespace korvel::base

// Full Unicode lower-casing with the root locale (never the process locale), for texts that
// are compared without regard to case: host names and component file paths. Pure; any
// thread may call it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvel::base {

// The lower-case form of UTF-8 text, or none when `text` is not valid UTF-8.
std::optional<std::string> to_lower_unicode(std::string_view text);

}  // namespace korvel::base

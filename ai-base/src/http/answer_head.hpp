// The fields of an answer head that a caller would rather do without than lose the answer
// for: named fields whose value holds a control byte, which the strict parser refuses whole.
// Pure; any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvel::base::http::detail {

// `head` (the status line up to and with the blank line) without the fields whose name is one
// of `names` (compared without case) and whose value, continuation lines included, holds a
// control byte other than a tab (0x00-0x1F, 0x7F); none when no field was left out. A line
// that holds a lone carriage return or line feed is never left out: that breaks the framing,
// and the parser refuses the head as it is.
std::optional<std::string> without_unusable_fields(std::string_view head,
                                                   std::span<const std::string> names);

}  // namespace korvel::base::http::detail

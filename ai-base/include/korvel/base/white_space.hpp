// Trimming of Unicode white space (the White_Space property, as ICU's u_isUWhiteSpace tells
// it) from UTF-8 text. Trimming stops at a byte sequence that is not well-formed UTF-8. Pure
// functions; any thread.
#pragma once

#include <string_view>

namespace korvel::base {

// `text` without white space at either end.
std::string_view trim_unicode_white_space(std::string_view text);

// `text` without white space at its start; the end stays as it is.
std::string_view trim_start_unicode_white_space(std::string_view text);

}  // namespace korvel::base

// UTF-8 well-formedness of byte strings. Record writers use it to refuse a text that their
// strict reader could not read back (a path taken from the file system may hold any bytes).
// Pure function; any thread.
#pragma once

#include <string_view>

namespace korvel::base {

// True when `bytes` is well-formed UTF-8 (RFC 3629): no overlong forms, no surrogates,
// nothing above U+10FFFF, no cut-off sequence. The empty text is well-formed.
bool is_valid_utf8(std::string_view bytes);

}  // namespace korvel::base

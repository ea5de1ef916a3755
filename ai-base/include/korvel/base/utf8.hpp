// UTF-8 well-formedness of byte strings. Record writers use it to refuse a text that their
// strict reader could not read back (a path taken from the file system may hold any bytes).
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace korvel::base {

// True when `bytes` is well-formed UTF-8 (RFC 3629): no overlong forms, no surrogates,
// nothing above U+10FFFF, no cut-off sequence. The empty text is well-formed.
bool is_valid_utf8(std::string_view bytes);

// The bytes decoded as the WHATWG Encoding standard does it: each maximal subpart of an
// ill-formed sequence becomes one U+FFFD, and the byte that broke a sequence is read again
// as the start of the next one. A byte order mark is kept.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace korvel::base

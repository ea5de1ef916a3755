// Base64 with the standard alphabet and "=" padding (RFC 4648 section 4), read strictly: only
// the canonical text of some byte string is accepted, so decoding and encoding again give the
// same text. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvel::base::crypto {

// Groups of four characters, the last padded with "=" as needed.
std::string base64_encode(std::string_view bytes);

// The bytes, or none for any other text: a length that is not a multiple of four, a
// character outside A-Z a-z 0-9 + /, padding anywhere but at the end or of the wrong
// amount, stray bits in the last character, white space or line breaks.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace korvel::base::crypto

// Standard Base64 (RFC 4648 section 4) with "=" padding; its canonical reading is
// decode_base64_canonical (base64url.hpp). Pure function; any thread.
#pragma once

#include <string>
#include <string_view>

namespace korvel::base::crypto {

// Groups of four characters, the last padded with "=" as needed.
std::string base64_encode(std::string_view bytes);

}  // namespace korvel::base::crypto

// Base64url (RFC 4648 section 5: A-Z, a-z, 0-9, "-", "_") without padding, and the reading
// of standard Base64 (section 4) in its one canonical form. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvel::base::crypto {

// 32 bytes give 43 characters; no "=", "+" or "/" ever appears.
std::string base64url_encode(std::span<const std::byte> bytes);

// The bytes of standard Base64 ("+", "/", "=" padding) when encoding them again gives exactly
// `text`: padded to a multiple of four, no white space, no stray bits in the last symbol.
// None for any other text.
std::optional<std::string> decode_base64_canonical(std::string_view text);

}  // namespace korvel::base::crypto

// Base64url (RFC 4648 section 5: A-Z, a-z, 0-9, "-", "_") without padding. Pure function;
// any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace korvel::base::crypto {

// 32 bytes give 43 characters; no "=", "+" or "/" ever appears.
std::string base64url_encode(std::span<const std::byte> bytes);

}  // namespace korvel::base::crypto

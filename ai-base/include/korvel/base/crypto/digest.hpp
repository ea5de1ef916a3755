// SHA-256 and HMAC-SHA256 rendered as lower-case hexadecimal (64 characters), the form in
// which tokens are stored and plans and receipts are authenticated. Inputs are byte strings
// (a std::string_view may hold any bytes). Pure functions over OpenSSL; any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace korvel::base::crypto {

// Two characters per byte from "0123456789abcdef".
std::string to_hex(std::span<const std::byte> bytes);

std::string sha256_hex(std::string_view bytes);

// HMAC (RFC 2104) with SHA-256; a key longer than the 64-byte block is hashed first.
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

}  // namespace korvel::base::crypto

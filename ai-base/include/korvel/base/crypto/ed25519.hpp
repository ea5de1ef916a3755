// Ed25519 signature verification (RFC 8032, pure Ed25519 over the whole message) through
// OpenSSL. Pure function; any thread.
#pragma once

#include <string_view>

namespace korvel::base::crypto {

inline constexpr std::size_t ed25519_public_key_size = 32;
inline constexpr std::size_t ed25519_signature_size = 64;

// True when `signature` (64 bytes) is a valid signature of `message` under `public_key`
// (32 bytes). Wrong sizes, a key that is not a curve point and any library failure give
// false.
bool ed25519_verify(std::string_view public_key, std::string_view message,
                    std::string_view signature);

}  // namespace korvel::base::crypto

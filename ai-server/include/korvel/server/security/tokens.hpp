// The random tokens of the server (session tokens, CSRF values, client keys, the engines' API
// keys, the server secret) and the hex digests under which tokens are stored and plans and
// job receipts are authenticated. Tokens are kept only as `sha256_hex` digests and are never
// logged. Free functions without shared state; any thread (each thread draws from its own
// generator).
#pragma once

#include <string>
#include <string_view>

#include "korvel/base/crypto/digest.hpp"

namespace korvel::server::security {

// 32 random bytes as unpadded base64url: always 43 characters of A-Z, a-z, 0-9, "-", "_".
std::string random_token();

// SHA-256 of bytes as 64 lower-case hex characters.
using base::crypto::sha256_hex;
// HMAC-SHA256 of `message` under `key` as 64 lower-case hex characters.
using base::crypto::hmac_sha256_hex;

// The 8-character label put before the subject of every job receipt.
inline constexpr std::string_view kJobReceiptLabel = "receipt:";

// `hmac_sha256_hex` under `key` of kJobReceiptLabel immediately followed by `subject`.
std::string job_receipt_digest(std::string_view key, std::string_view subject);

}  // namespace korvel::server::security

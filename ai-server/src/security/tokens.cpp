/*
 * Makes random tokens as base64url text of 32 random bytes, and keyed receipt digests as hex
 * HMAC-SHA-256.
 */
#include "korvel/server/security/tokens.hpp"

#include <array>
#include <cstddef>
#include <string>

#include "korvel/base/crypto/base64url.hpp"
#include "korvel/base/crypto/random.hpp"

namespace korvel::server::security {

std::string random_token() {
  std::array<std::byte, 32> bytes{};
  base::crypto::random_bytes(bytes);
  return base::crypto::base64url_encode(bytes);
}

std::string job_receipt_digest(std::string_view key, std::string_view subject) {
  std::string message;
  message.reserve(kJobReceiptLabel.size() + subject.size());
  // The label goes before the subject inside the keyed message, so changing it changes every
  // digest.
  message += kJobReceiptLabel;
  message += subject;
  return hmac_sha256_hex(key, message);
}

}  // namespace korvel::server::security

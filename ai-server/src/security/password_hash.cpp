#include "korvel/server/security/password_hash.hpp"

#include <argon2.h>

#include <array>
#include <cstddef>
#include <string>

#include "korvel/base/crypto/random.hpp"

namespace korvel::server::security {

namespace {

constexpr std::string_view kHashFailed = "STORAGE_UNAVAILABLE";

// The variant named by the PHC prefix; libargon2 checks the rest of the string.
std::optional<argon2_type> variant_of(std::string_view phc) {
  if (phc.starts_with("$argon2id$")) return Argon2_id;
  if (phc.starts_with("$argon2i$")) return Argon2_i;
  if (phc.starts_with("$argon2d$")) return Argon2_d;
  return std::nullopt;
}

}  // namespace

base::Result<std::string> hash_password(std::string_view password) {
  std::array<std::byte, kArgon2SaltBytes> salt{};
  base::crypto::random_bytes(salt);
  const std::size_t encoded_length =
      argon2_encodedlen(kArgon2TimeCost, kArgon2MemoryKiB, kArgon2Parallelism, kArgon2SaltBytes,
                        kArgon2HashBytes, Argon2_id);
  std::string encoded(encoded_length, '\0');
  const int rc = argon2id_hash_encoded(kArgon2TimeCost, kArgon2MemoryKiB, kArgon2Parallelism,
                                       password.data(), password.size(), salt.data(), salt.size(),
                                       kArgon2HashBytes, encoded.data(), encoded.size());
  if (rc != ARGON2_OK) return base::fail(std::string(kHashFailed), 500);
  // The length above counts the terminating NUL.
  if (const auto end = encoded.find('\0'); end != std::string::npos) encoded.resize(end);
  return encoded;
}

bool verify_password_hash(std::string_view phc, std::string_view password) {
  const auto variant = variant_of(phc);
  if (!variant) return false;
  // libargon2 reads a NUL-terminated string; one with a NUL inside is not a PHC string.
  if (phc.find('\0') != std::string_view::npos) return false;
  const std::string encoded(phc);
  return argon2_verify(encoded.c_str(), password.data(), password.size(), *variant) == ARGON2_OK;
}

}  // namespace korvel::server::security

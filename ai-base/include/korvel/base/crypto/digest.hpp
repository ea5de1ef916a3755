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

// SHA-1 (40 characters), only where a peer's protocol asks for it (OVH request signatures);
// never for anything this system trusts.
std::string sha1_hex(std::string_view bytes);

// SHA-256 over bytes given piece by piece (a file read in chunks). One hasher per digest;
// not thread-safe.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void update(std::string_view bytes);
  // The digest of everything given so far; the hasher then starts again empty.
  std::string finish_hex();

 private:
  void* context_;  // EVP_MD_CTX
};

// HMAC (RFC 2104) with SHA-256; a key longer than the 64-byte block is hashed first.
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

}  // namespace korvel::base::crypto

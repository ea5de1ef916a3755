/*
 * Computes SHA-256, SHA-1 and HMAC-SHA-256 and returns them as lowercase hex. The one-shot
 * functions share digest_hex, while Sha256Hasher takes its input in pieces through update() and
 * gives the result in finish_hex(). A failure inside OpenSSL aborts the process, so callers have
 * no error to handle.
 */
#include "korvel/base/crypto/digest.hpp"

#include <array>
#include <climits>
#include <cstdlib>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

namespace korvel::base::crypto {

std::string to_hex(std::span<const std::byte> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::byte b : bytes) {
    const auto v = std::to_integer<unsigned>(b);
    // High half first: 0xaf gives 10 and 15, hence "af".
    out += kDigits[v >> 4];
    out += kDigits[v & 15];
  }
  return out;
}

namespace {

// Length must be the output size of the algorithm; a mismatch aborts rather than returning a
// digest padded with zeros or cut short.
template <std::size_t Length>
std::string digest_hex(std::string_view bytes, const EVP_MD* algorithm) {
  std::array<std::byte, Length> digest{};
  unsigned int length = 0;
  // EVP_Digest fails only when the library cannot allocate; nothing sensible remains then.
  if (EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(digest.data()),
                 &length, algorithm, nullptr) != 1 ||
      length != digest.size()) {
    std::abort();
  }
  return to_hex(digest);
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  return digest_hex<SHA256_DIGEST_LENGTH>(bytes, EVP_sha256());
}

std::string sha1_hex(std::string_view bytes) {
  return digest_hex<SHA_DIGEST_LENGTH>(bytes, EVP_sha1());
}

// The context is held as an untyped pointer, so each use casts it back to EVP_MD_CTX.
Sha256Hasher::Sha256Hasher() : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr ||
      EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha256(), nullptr) != 1)
    std::abort();
}

Sha256Hasher::~Sha256Hasher() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_));
}

void Sha256Hasher::update(std::string_view bytes) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), bytes.data(), bytes.size()) != 1)
    std::abort();
}

std::string Sha256Hasher::finish_hex() {
  auto* context = static_cast<EVP_MD_CTX*>(context_);
  std::array<std::byte, SHA256_DIGEST_LENGTH> digest{};
  unsigned int length = 0;
  // A finalised context accepts no more data, so it is started again at once; the next update()
  // begins a new, independent digest.
  if (EVP_DigestFinal_ex(context, reinterpret_cast<unsigned char*>(digest.data()), &length) != 1 ||
      length != digest.size() || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1)
    std::abort();
  return to_hex(digest);
}

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
  // HMAC() takes an int key length. A key longer than the block is replaced by its digest
  // anyway, so doing that here for huge keys gives the same result.
  std::array<std::byte, SHA256_DIGEST_LENGTH> short_key{};
  if (key.size() > static_cast<std::size_t>(INT_MAX)) {
    unsigned int key_length = 0;
    if (EVP_Digest(key.data(), key.size(), reinterpret_cast<unsigned char*>(short_key.data()),
                   &key_length, EVP_sha256(), nullptr) != 1) {
      std::abort();
    }
    // From here key views short_key, which therefore has to live until HMAC() has run. The length
    // is now 32, so the cast to int below cannot overflow.
    key = std::string_view(reinterpret_cast<const char*>(short_key.data()), short_key.size());
  }
  std::array<std::byte, SHA256_DIGEST_LENGTH> digest{};
  unsigned int length = 0;
  // HMAC() refuses a null key pointer even with length 0.
  static constexpr unsigned char kEmpty = 0;
  const void* key_data =
      key.empty() ? static_cast<const void*>(&kEmpty) : static_cast<const void*>(key.data());
  if (HMAC(EVP_sha256(), key_data, static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(),
           reinterpret_cast<unsigned char*>(digest.data()), &length) == nullptr ||
      length != digest.size()) {
    std::abort();
  }
  return to_hex(digest);
}

}  // namespace korvel::base::crypto

// AES-256-GCM authenticated encryption (NIST SP 800-38D) with 96-bit nonces and 128-bit tags,
// through OpenSSL. A sealed text is laid out as nonce, ciphertext, tag. `AesGcmKey` holds
// its 32 bytes in memory only and overwrites them when destroyed; it is not copyable. The
// functions keep no state of their own: any number may run at once on any thread with the
// same key.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvel::base::crypto {

inline constexpr std::size_t aes_gcm_key_size = 32;
inline constexpr std::size_t aes_gcm_nonce_size = 12;
inline constexpr std::size_t aes_gcm_tag_size = 16;
// Nonce and tag around the ciphertext.
inline constexpr std::size_t aes_gcm_overhead = aes_gcm_nonce_size + aes_gcm_tag_size;

class AesGcmKey {
 public:
  explicit AesGcmKey(std::span<const std::byte, aes_gcm_key_size> bytes);
  ~AesGcmKey();
  AesGcmKey(const AesGcmKey&) = delete;
  AesGcmKey& operator=(const AesGcmKey&) = delete;

  // A key of 32 fresh bytes from the secure generator.
  static AesGcmKey random();

  const unsigned char* data() const { return bytes_.data(); }

 private:
  struct Fresh {};
  explicit AesGcmKey(Fresh);

  std::array<unsigned char, aes_gcm_key_size> bytes_{};
};

// nonce + ciphertext + tag of `plaintext` with the associated data `aad`, under `nonce`;
// none when the library refuses. A nonce must never be used twice with one key.
std::optional<std::string> aes_gcm_seal(const AesGcmKey& key,
                                        std::span<const std::byte, aes_gcm_nonce_size> nonce,
                                        std::string_view aad, std::string_view plaintext);
// The same under 12 fresh random bytes.
std::optional<std::string> aes_gcm_seal(const AesGcmKey& key, std::string_view aad,
                                        std::string_view plaintext);

// The plaintext of a sealed text, or none when it is shorter than nonce and tag or does not
// authenticate under `key` and `aad`. Bytes decrypted before a failed check are overwritten.
std::optional<std::string> aes_gcm_open(const AesGcmKey& key, std::string_view aad,
                                        std::string_view sealed);

}  // namespace korvel::base::crypto

/*
 * Seals and opens text with AES-256-GCM through OpenSSL. A sealed string is the nonce, then the
 * ciphertext, then the tag, so it carries all that opening needs except the key and the additional
 * data (aad), which must be the same on both sides. Sealing and opening report failure as nullopt
 * and wipe the output buffer if a cipher step fails.
 */
#include "korvel/base/crypto/aes_gcm.hpp"

#include <climits>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "korvel/base/crypto/random.hpp"

namespace korvel::base::crypto {

namespace {

// Lets unique_ptr free the cipher context on every return path.
struct ContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using Context = std::unique_ptr<EVP_CIPHER_CTX, ContextFree>;

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// OpenSSL counts lengths in int.
bool fits_int(std::size_t size) {
  return size <= static_cast<std::size_t>(INT_MAX);
}

}  // namespace

AesGcmKey::AesGcmKey(std::span<const std::byte, aes_gcm_key_size> bytes) {
  for (std::size_t k = 0; k < bytes_.size(); ++k)
    bytes_[k] = std::to_integer<unsigned char>(bytes[k]);
}

AesGcmKey::~AesGcmKey() {
  // OPENSSL_cleanse is used because a plain memset on memory about to die may be optimised away.
  OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

// Fills the key in place, so no second copy of the random bytes is left behind in a temporary.
AesGcmKey::AesGcmKey(Fresh) {
  random_bytes(std::as_writable_bytes(std::span(bytes_)));
}

AesGcmKey AesGcmKey::random() {
  return AesGcmKey(Fresh{});
}

// The caller picks the nonce here and must never use it twice with the same key: GCM then loses
// both secrecy and protection against forgery. The overload without a nonce draws a random one.
std::optional<std::string> aes_gcm_seal(const AesGcmKey& key,
                                        std::span<const std::byte, aes_gcm_nonce_size> nonce,
                                        std::string_view aad, std::string_view plaintext) {
  if (!fits_int(aad.size()) || !fits_int(plaintext.size())) return std::nullopt;
  const Context context(EVP_CIPHER_CTX_new());
  if (!context) return std::nullopt;
  // GCM does not pad, so the ciphertext is as long as the plaintext. For 5 bytes of text, the
  // ciphertext starts at aes_gcm_nonce_size and the tag at aes_gcm_nonce_size + 5.
  std::string out(aes_gcm_nonce_size + plaintext.size() + aes_gcm_tag_size, '\0');
  auto* target = reinterpret_cast<unsigned char*>(out.data());
  for (std::size_t k = 0; k < nonce.size(); ++k)
    target[k] = std::to_integer<unsigned char>(nonce[k]);
  // Set first by the aad pass and then overwritten by the text pass, so at the final step it
  // counts text bytes only.
  int written = 0;
  int final_written = 0;
  // The order matters: the cipher is chosen first, then the nonce length, and only then are the
  // key and nonce loaded, the nonce from the front of the output. The aad goes in with a null
  // output pointer before any text, and the tag exists only after the final step.
  if (EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN,
                          static_cast<int>(aes_gcm_nonce_size), nullptr) != 1 ||
      EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key.data(), target) != 1 ||
      EVP_EncryptUpdate(context.get(), nullptr, &written, bytes_of(aad),
                        static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(context.get(), target + aes_gcm_nonce_size, &written, bytes_of(plaintext),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(context.get(), target + aes_gcm_nonce_size + written, &final_written) !=
          1 ||
      static_cast<std::size_t>(written) + static_cast<std::size_t>(final_written) !=
          plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(aes_gcm_tag_size),
                          target + aes_gcm_nonce_size + plaintext.size()) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> aes_gcm_seal(const AesGcmKey& key, std::string_view aad,
                                        std::string_view plaintext) {
  std::array<std::byte, aes_gcm_nonce_size> nonce{};
  random_bytes(nonce);
  return aes_gcm_seal(key, nonce, aad, plaintext);
}

std::optional<std::string> aes_gcm_open(const AesGcmKey& key, std::string_view aad,
                                        std::string_view sealed) {
  // The size check must come first, as the offsets below subtract from sealed.size(). A string of
  // exactly aes_gcm_overhead bytes is valid and holds an empty plaintext.
  if (sealed.size() < aes_gcm_overhead || !fits_int(aad.size()) || !fits_int(sealed.size()))
    return std::nullopt;
  const std::string_view nonce = sealed.substr(0, aes_gcm_nonce_size);
  const std::string_view ciphertext =
      sealed.substr(aes_gcm_nonce_size, sealed.size() - aes_gcm_overhead);
  // The library takes a writable tag buffer.
  std::array<unsigned char, aes_gcm_tag_size> tag{};
  const std::string_view tag_text = sealed.substr(sealed.size() - aes_gcm_tag_size);
  for (std::size_t k = 0; k < tag.size(); ++k)
    tag[k] = static_cast<unsigned char>(tag_text[k]);

  const Context context(EVP_CIPHER_CTX_new());
  if (!context) return std::nullopt;
  std::string out(ciphertext.size(), '\0');
  auto* target = reinterpret_cast<unsigned char*>(out.data());
  int written = 0;
  int final_written = 0;
  // The final step compares the tag in constant time; any failure counts as a forgery.
  if (EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN,
                          static_cast<int>(aes_gcm_nonce_size), nullptr) != 1 ||
      EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.data(), bytes_of(nonce)) != 1 ||
      EVP_DecryptUpdate(context.get(), nullptr, &written, bytes_of(aad),
                        static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(context.get(), target, &written, bytes_of(ciphertext),
                        static_cast<int>(ciphertext.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
                          tag.data()) != 1 ||
      EVP_DecryptFinal_ex(context.get(), target + written, &final_written) != 1) {
    // By now the buffer may hold decrypted text whose tag did not match; it is wiped and must not
    // reach the caller.
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

}  // namespace korvel::base::crypto

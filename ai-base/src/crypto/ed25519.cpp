/*
 * Checks an Ed25519 signature over a complete message, taking the raw bytes of key and signature
 * rather than hex or base64. Wrong sizes, a key that OpenSSL does not accept and a failed setup
 * give the same false as a bad signature.
 */
#include "korvel/base/crypto/ed25519.hpp"

#include <memory>

#include <openssl/evp.h>

namespace korvel::base::crypto {

bool ed25519_verify(std::string_view public_key, std::string_view message,
                    std::string_view signature) {
  // The sizes are checked here, so a cut or extended signature is rejected before OpenSSL sees it.
  if (public_key.size() != ed25519_public_key_size || signature.size() != ed25519_signature_size)
    return false;
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(public_key.data()),
                                  public_key.size()),
      &EVP_PKEY_free);
  if (!key) return false;
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                        &EVP_MD_CTX_free);
  // Ed25519 takes no digest and signs the message in one pass.
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return false;
  // Compared with 1 because errors may come back as negative numbers, which would convert to true.
  return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

}  // namespace korvel::base::crypto

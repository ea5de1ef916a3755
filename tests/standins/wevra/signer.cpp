// One-shot EVP_DigestSign: Ed25519 takes no digest and no streaming update.
#include "signer.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>

#include "korvel/base/crypto/base64.hpp"

namespace korvel::standins::wevra {

// Reads the PEM key anew on each call, signs the whole message in one step and returns the raw
// signature as base64. A file that cannot be opened, does not parse or holds another key type
// gives the same SIGNING_KEY_UNREADABLE, and later failures give SIGNING_FAILED. The file and the
// OpenSSL objects sit in unique_ptrs, so every early return releases them.
base::Result<std::string> sign_ed25519_base64(const std::filesystem::path& private_key_pem,
                                              std::string_view message) {
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(private_key_pem.c_str(), "r"),
                                                          &std::fclose);
  if (!file) return base::fail("SIGNING_KEY_UNREADABLE");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
    return base::fail("SIGNING_KEY_UNREADABLE");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  std::string signature(64, '\0');
  // Goes into EVP_DigestSign as the buffer's capacity and comes back as the bytes written, hence
  // the comparison with 64 afterwards.
  std::size_t length = signature.size();
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      length != signature.size())
    return base::fail("SIGNING_FAILED");
  return base::crypto::base64_encode(signature);
}

}  // namespace korvel::standins::wevra

/*
 * Holds the P-256 key work behind ACME: creating and storing keys, describing the public half as a
 * JWK, signing, and building certificate requests. make_jws signs through es256_sign, which turns
 * OpenSSL's DER signature into the fixed-width form with der_signature_to_raw. The thumbprint is a
 * hash over the exact text p256_jwk writes, so the two must change together. Failures come back as
 * none, and most failing paths clear OpenSSL's error queue.
 */
#include "korvel/server/tls/acme/keys.hpp"

#include <algorithm>
#include <cstring>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "korvel/base/crypto/base64url.hpp"
#include "korvel/base/json.hpp"

namespace korvel::server::tls::acme {
namespace {

std::span<const std::byte> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}

std::string b64(std::string_view raw) {
  return base::crypto::base64url_encode(bytes_of(raw));
}

// Returns the 32 raw digest bytes, not hex, ready for base64url.
std::string sha256(std::string_view input) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

bool is_p256(const EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char group[64] = {};
  size_t length = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                     &length) != 1)
    return false;
  // OpenSSL reports the curve P-256 under the name prime256v1.
  return std::string_view(group, length) == "prime256v1";
}

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct BnFree {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};

// Writes the number big-endian, padded on the left with zeros to exactly `width` bytes: 1 in width
// 4 gives 00 00 00 01. None when it does not fit.
std::optional<std::string> bn_bytes(const BIGNUM* bn, int width) {
  std::string out(static_cast<std::size_t>(width), '\0');
  if (BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), width) != width)
    return std::nullopt;
  return out;
}

}  // namespace

std::optional<Key> make_p256_key() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (key == nullptr) {
    ERR_clear_error();
    return std::nullopt;
  }
  return Key(key);
}

// Rebuilds a key from the form key_to_pkcs8_base64url writes. Other key types and curves are
// refused, because the signing and JWK code assumes P-256.
std::optional<Key> key_from_pkcs8_base64url(std::string_view text) {
  const auto der = base::crypto::base64url_decode(text);
  if (!der) return std::nullopt;
  const auto* cursor = reinterpret_cast<const unsigned char*>(der->data());
  PKCS8_PRIV_KEY_INFO* info =
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(der->size()));
  if (info == nullptr) {
    ERR_clear_error();
    return std::nullopt;
  }
  // The decoder moves the cursor past what it read, so a cursor short of the end means trailing
  // bytes, which are refused.
  const bool whole = cursor == reinterpret_cast<const unsigned char*>(der->data()) + der->size();
  EVP_PKEY* key = EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (key == nullptr || !whole || !is_p256(key)) {
    // The key may be null here, which EVP_PKEY_free accepts.
    EVP_PKEY_free(key);
    ERR_clear_error();
    return std::nullopt;
  }
  return Key(key);
}

// The result holds the private key unencrypted, so treat it as a secret.
std::optional<std::string> key_to_pkcs8_base64url(const Key& key) {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key.get());
  if (info == nullptr) return std::nullopt;
  unsigned char* der = nullptr;
  const int length = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (length <= 0) return std::nullopt;
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  // The intermediate copies hold the private key, so they are wiped and not merely released; the
  // encoded text passes to the caller.
  OPENSSL_clear_free(der, static_cast<std::size_t>(length));
  std::string encoded = b64(bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return encoded;
}

// Writes the public key with its members in name order, crv, kty, x, y. p256_thumbprint hashes
// this text directly, so another member or order would change the thumbprint.
std::optional<std::string> p256_jwk(const Key& key) {
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_X, &x) != 1 ||
      EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &y) != 1) {
    // The second lookup can fail after the first has allocated `x`; BN_free accepts whichever
    // pointer is still null.
    BN_free(x);
    BN_free(y);
    ERR_clear_error();
    return std::nullopt;
  }
  std::unique_ptr<BIGNUM, BnFree> xs(x), ys(y);
  // The coordinates must be 32 bytes even when the number is shorter, so leading zeros are kept.
  const auto xb = bn_bytes(x, 32);
  const auto yb = bn_bytes(y, 32);
  if (!xb || !yb) return std::nullopt;
  return base::json::write_json_compact(base::json::object_from_entries(
      {{"crv", "P-256"}, {"kty", "EC"}, {"x", b64(*xb)}, {"y", b64(*yb)}}));
}

std::string jwk_thumbprint(std::vector<std::pair<std::string, std::string>> members) {
  // The thumbprint is defined over members in name order, so the caller may pass them in whatever
  // order it has.
  std::sort(members.begin(), members.end());
  base::json::JsonValue object = base::json::JsonValue::object();
  for (auto& [name, value] : members)
    object[name] = value;
  return b64(sha256(base::json::write_json_compact(object)));
}

std::optional<std::string> p256_thumbprint(const Key& key) {
  const auto jwk = p256_jwk(key);
  if (!jwk) return std::nullopt;
  // The JWK is already in the thumbprint's order and compact form.
  return b64(sha256(*jwk));
}

// DER stores r and s as integers of varying length, while a JWS needs them at equal width, one
// after the other. With `half` at 32 the result is 64 bytes, and a 31-byte r gains one leading
// zero.
std::optional<std::string> der_signature_to_raw(std::string_view der, std::size_t half) {
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size()));
  if (sig == nullptr) {
    ERR_clear_error();
    return std::nullopt;
  }
  const BIGNUM* r = ECDSA_SIG_get0_r(sig);
  const BIGNUM* s = ECDSA_SIG_get0_s(sig);
  // r and s still belong to `sig`, so they are converted before it is freed.
  auto rb = bn_bytes(r, static_cast<int>(half));
  auto sb = bn_bytes(s, static_cast<int>(half));
  ECDSA_SIG_free(sig);
  if (!rb || !sb) return std::nullopt;
  return *rb + *sb;
}

std::optional<std::string> es256_sign(const Key& key, std::string_view input) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (context == nullptr) return std::nullopt;
  std::optional<std::string> raw;
  std::size_t length = 0;
  if (EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
      EVP_DigestSign(context, nullptr, &length,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1) {
    std::string der(length, '\0');
    if (EVP_DigestSign(context, reinterpret_cast<unsigned char*>(der.data()), &length,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1) {
      // The second call sets `length` to the real size, often a byte or more below the maximum,
      // and the spare tail must go before decoding.
      der.resize(length);
      raw = der_signature_to_raw(der);
    }
  }
  EVP_MD_CTX_free(context);
  ERR_clear_error();
  return raw;
}

// The signature covers the encoded header and payload joined by a dot, so the very strings that
// were signed are the ones sent. An empty payload stays an empty string.
std::optional<std::string> make_jws(const Key& key, std::string_view protected_header,
                                    std::string_view payload) {
  const std::string header = b64(protected_header);
  const std::string body = b64(payload);
  const auto signature = es256_sign(key, header + "." + body);
  if (!signature) return std::nullopt;
  return base::json::write_json_compact(base::json::object_from_entries(
      {{"protected", header}, {"payload", body}, {"signature", b64(*signature)}}));
}

// Builds a request signed by `key`, with an empty subject and the domain as its one subject
// alternative name. Objects are allocated up front, `ok` gates the later steps, and the frees at
// the end run on success and failure alike.
std::optional<std::string> make_csr_der(const Key& key, std::string_view domain) {
  X509_REQ* request = X509_REQ_new();
  if (request == nullptr) return std::nullopt;
  std::optional<std::string> out;
  X509_NAME* subject = X509_NAME_new();
  GENERAL_NAMES* names = GENERAL_NAMES_new();
  GENERAL_NAME* name = GENERAL_NAME_new();
  ASN1_IA5STRING* text = ASN1_IA5STRING_new();
  STACK_OF(X509_EXTENSION)* extensions = sk_X509_EXTENSION_new_null();
  bool ok = subject != nullptr && names != nullptr && name != nullptr && text != nullptr &&
            extensions != nullptr && X509_REQ_set_version(request, 0) == 1 &&
            X509_REQ_set_subject_name(request, subject) == 1 &&
            ASN1_STRING_set(text, domain.data(), static_cast<int>(domain.size())) == 1;
  if (ok) {
    GENERAL_NAME_set0_value(name, GEN_DNS, text);
    // `name` owns the text from here on; clearing the pointer keeps the final cleanup from freeing
    // it twice. The same is done below for `name` and `san` once their stacks hold them.
    text = nullptr;
    ok = sk_GENERAL_NAME_push(names, name) > 0;
    if (ok) name = nullptr;
  }
  X509_EXTENSION* san = ok ? X509V3_EXT_i2d(NID_subject_alt_name, 0, names) : nullptr;
  ok = ok && san != nullptr && sk_X509_EXTENSION_push(extensions, san) > 0;
  if (ok) san = nullptr;
  // Signing comes last because the signature covers the extensions and the public key.
  ok = ok && X509_REQ_add_extensions(request, extensions) == 1 &&
       X509_REQ_set_pubkey(request, key.get()) == 1 &&
       X509_REQ_sign(request, key.get(), EVP_sha256()) > 0;
  if (ok) {
    unsigned char* der = nullptr;
    const int length = i2d_X509_REQ(request, &der);
    if (length > 0) out = std::string(reinterpret_cast<const char*>(der), length);
    OPENSSL_free(der);
  }
  X509_EXTENSION_free(san);
  sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
  ASN1_IA5STRING_free(text);
  GENERAL_NAME_free(name);
  GENERAL_NAMES_free(names);
  X509_NAME_free(subject);
  X509_REQ_free(request);
  ERR_clear_error();
  return out;
}

// Writes the key as unencrypted PKCS#8 PEM, since no cipher is passed.
std::optional<std::string> private_key_pem(const Key& key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_secmem()));
  if (!bio) return std::nullopt;
  if (PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
      1) {
    ERR_clear_error();
    return std::nullopt;
  }
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  if (length <= 0) return std::nullopt;
  // The data belongs to the BIO, which is freed on return, so it is copied out.
  return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace korvel::server::tls::acme

// The keys of ACME: the account key (ECDSA P-256, stored as PKCS#8 DER in base64url), its JWK
// and RFC 7638 thumbprint, JWS ES256 signatures (raw r and s, 32 bytes each), and the fresh
// certificate key with its request (empty subject, one DNS name) and PEM form.
//
// A `Key` owns its OpenSSL key; it is move-only and may be used from one thread at a time.
// No function logs or returns key bytes except the explicit encoders.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/evp.h>

namespace korvel::server::tls::acme {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// A new P-256 key; none when OpenSSL fails.
std::optional<Key> make_p256_key();

// The key of a PKCS#8 DER document in base64url without padding; none unless it is one
// P-256 key.
std::optional<Key> key_from_pkcs8_base64url(std::string_view text);
// The key as PKCS#8 DER in base64url without padding.
std::optional<std::string> key_to_pkcs8_base64url(const Key& key);

// The public JWK of a P-256 key as compact JSON in the thumbprint's member order
// ({"crv","kty","x","y"}).
std::optional<std::string> p256_jwk(const Key& key);

// The RFC 7638 thumbprint of a JWK given by its required members: SHA-256 over the compact
// JSON of the members sorted by name, in base64url without padding.
std::string jwk_thumbprint(std::vector<std::pair<std::string, std::string>> members);
std::optional<std::string> p256_thumbprint(const Key& key);

// A DER ECDSA signature turned into the JWS form: r then s, each left-padded to `half` bytes.
std::optional<std::string> der_signature_to_raw(std::string_view der, std::size_t half = 32);

// The ES256 signature of `input` in JWS form (64 bytes).
std::optional<std::string> es256_sign(const Key& key, std::string_view input);

// A flattened JWS: {"protected","payload","signature"} over the protected header (compact
// JSON text) and the payload text (empty for POST-as-GET).
std::optional<std::string> make_jws(const Key& key, std::string_view protected_header,
                                    std::string_view payload);

// A PKCS#10 request in DER, signed with `key` (ECDSA SHA-256): empty subject, one DNS
// subject alternative name `domain`, no attributes. None when the name is refused or the
// request cannot be made.
std::optional<std::string> make_csr_der(const Key& key, std::string_view domain);

// The key as unencrypted PKCS#8 PEM ("PRIVATE KEY", 64-character lines).
std::optional<std::string> private_key_pem(const Key& key);

}  // namespace korvel::server::tls::acme

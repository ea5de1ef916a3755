// The cryptographic pieces of our ACME client, checked against OpenSSL and RFC examples: the
// JWK thumbprint, ES256 signatures in JWS form, the account key's round trip, the
// certificate request and key, and the renewal-information identifier.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "korvel/base/crypto/base64url.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/tls/acme/client.hpp"
#include "korvel/server/tls/acme/keys.hpp"

namespace korvel::server::tls::acme {
namespace {

std::string decode(std::string_view text) {
  auto decoded = base::crypto::base64url_decode(text);
  EXPECT_TRUE(decoded) << text;
  return decoded.value_or("");
}

// The raw r||s signature back in DER, for OpenSSL's verifier.
std::string raw_to_der(const std::string& raw) {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr);
  BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr);
  ECDSA_SIG_set0(sig, r, s);
  unsigned char* der = nullptr;
  const int length = i2d_ECDSA_SIG(sig, &der);
  std::string out(reinterpret_cast<const char*>(der), length);
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  return out;
}

bool verifies(const Key& key, const std::string& input, const std::string& der) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  const bool ok =
      EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
      EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(context);
  return ok;
}

TEST(JwkThumbprint, MatchesTheRfc7638Example) {
  const std::string n =
      "0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1L6tSoc_BJ"
      "ECPebWKRXjBZCiFV4n3oknjhMstn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4QyQ5v-65YGjQR0_FDW2"
      "QvzqY368QQMicAtaSqzs8KJZgnYb9c7d0zgdAZHzu6qMQvRL5hajrn1n91CbOpbISD08qNLyrdkt-bFTWhAI4vMQF"
      "h6WeZu0fM4lFd2NcRwr3XPksINHaQ-G_xBniIqbw0Ls1jF44-csFCur-kEgU8awapJzKnqDKgw";
  // Given out of order: the thumbprint sorts the members.
  EXPECT_EQ(jwk_thumbprint({{"n", n}, {"kty", "RSA"}, {"e", "AQAB"}}),
            "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs");
}

TEST(P256Jwk, IsCompactInThumbprintOrderAndItsThumbprintAgrees) {
  auto key = make_p256_key();
  ASSERT_TRUE(key);
  const auto jwk = p256_jwk(*key);
  ASSERT_TRUE(jwk);
  auto parsed = base::json::read_json_bytes<base::json::JsonValue>(*jwk);
  ASSERT_TRUE(parsed);
  std::vector<std::string> names;
  for (const auto& [name, value] : parsed->items())
    names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"crv", "kty", "x", "y"}));
  EXPECT_EQ(jwk->find(' '), std::string::npos);
  EXPECT_EQ(decode((*parsed)["x"].get<std::string>()).size(), 32u);
  EXPECT_EQ(decode((*parsed)["y"].get<std::string>()).size(), 32u);
  EXPECT_EQ(p256_thumbprint(*key), jwk_thumbprint({{"crv", "P-256"},
                                                   {"kty", "EC"},
                                                   {"x", (*parsed)["x"].get<std::string>()},
                                                   {"y", (*parsed)["y"].get<std::string>()}}));
}

TEST(DerSignatureToRaw, PadsShortIntegersAndRefusesBrokenDer) {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = nullptr;
  BIGNUM* s = nullptr;
  BN_hex2bn(&r, "01");
  // A high bit set: DER adds a zero byte that the raw form must not keep.
  BN_hex2bn(&s, "ff00000000000000000000000000000000000000000000000000000000000002");
  ECDSA_SIG_set0(sig, r, s);
  unsigned char* der = nullptr;
  const int length = i2d_ECDSA_SIG(sig, &der);
  const std::string der_text(reinterpret_cast<const char*>(der), length);
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  const auto raw = der_signature_to_raw(der_text);
  ASSERT_TRUE(raw);
  ASSERT_EQ(raw->size(), 64u);
  EXPECT_EQ(raw->substr(0, 31), std::string(31, '\0'));
  EXPECT_EQ(static_cast<unsigned char>((*raw)[31]), 1);
  EXPECT_EQ(static_cast<unsigned char>((*raw)[32]), 0xff);
  EXPECT_EQ(static_cast<unsigned char>((*raw)[63]), 2);
  EXPECT_FALSE(der_signature_to_raw("not der"));
}

TEST(MakeJws, SignsProtectedDotPayloadWithEs256) {
  auto key = make_p256_key();
  ASSERT_TRUE(key);
  for (const std::string& payload : {std::string(R"({"a":1})"), std::string()}) {
    const auto jws = make_jws(*key, R"({"alg":"ES256","nonce":"n","url":"u"})", payload);
    ASSERT_TRUE(jws);
    auto parsed = base::json::read_json_bytes<base::json::JsonValue>(*jws);
    ASSERT_TRUE(parsed);
    const std::string header = (*parsed)["protected"].get<std::string>();
    const std::string body = (*parsed)["payload"].get<std::string>();
    EXPECT_EQ(decode(body), payload);
    const std::string signature = decode((*parsed)["signature"].get<std::string>());
    ASSERT_EQ(signature.size(), 64u);
    EXPECT_TRUE(verifies(*key, header + "." + body, raw_to_der(signature)));
    EXPECT_FALSE(verifies(*key, header + "." + body + "x", raw_to_der(signature)));
  }
}

TEST(AccountKey, SurvivesThePkcs8RoundTripAndRefusesOtherKeys) {
  auto key = make_p256_key();
  ASSERT_TRUE(key);
  const auto stored = key_to_pkcs8_base64url(*key);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->find('='), std::string::npos);
  auto restored = key_from_pkcs8_base64url(*stored);
  ASSERT_TRUE(restored);
  EXPECT_EQ(p256_jwk(*restored), p256_jwk(*key));

  EVP_PKEY* other = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
  Key p384(other);
  const auto p384_text = key_to_pkcs8_base64url(p384);
  ASSERT_TRUE(p384_text);
  EXPECT_FALSE(key_from_pkcs8_base64url(*p384_text));
  EXPECT_FALSE(key_from_pkcs8_base64url("not+base64url"));
  EXPECT_FALSE(key_from_pkcs8_base64url(*stored + "AAAA"));
}

TEST(CertificateRequest, HasAnEmptySubjectOneDnsNameAndAValidSignature) {
  auto key = make_p256_key();
  ASSERT_TRUE(key);
  const auto der = make_csr_der(*key, "www.test.example");
  ASSERT_TRUE(der);
  const auto* cursor = reinterpret_cast<const unsigned char*>(der->data());
  X509_REQ* request = d2i_X509_REQ(nullptr, &cursor, static_cast<long>(der->size()));
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(X509_NAME_entry_count(X509_REQ_get_subject_name(request)), 0);
  EXPECT_EQ(X509_REQ_verify(request, key->get()), 1);
  STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(request);
  ASSERT_NE(extensions, nullptr);
  ASSERT_EQ(sk_X509_EXTENSION_num(extensions), 1);
  auto* names = static_cast<GENERAL_NAMES*>(
      X509V3_get_d2i(extensions, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, 0);
  ASSERT_EQ(name->type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                        ASN1_STRING_length(name->d.dNSName)),
            "www.test.example");
  GENERAL_NAMES_free(names);
  sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
  X509_REQ_free(request);
}

TEST(PrivateKeyPem, IsUnencryptedPkcs8In64CharacterLines) {
  auto key = make_p256_key();
  ASSERT_TRUE(key);
  const auto pem = private_key_pem(*key);
  ASSERT_TRUE(pem);
  EXPECT_TRUE(pem->starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_TRUE(pem->ends_with("-----END PRIVATE KEY-----\n"));
  std::size_t start = 0;
  while (start < pem->size()) {
    const std::size_t end = pem->find('\n', start);
    ASSERT_NE(end, std::string::npos);
    EXPECT_LE(end - start, 64u);
    start = end + 1;
  }
  EXPECT_NE(private_key_pem(*key), private_key_pem(*make_p256_key()));
}

// A self-signed certificate with the given authority key id and serial (hex).
std::string certificate_pem(const std::string& key_id, const char* serial_hex) {
  auto key = make_p256_key();
  X509* certificate = X509_new();
  X509_set_version(certificate, 2);
  BIGNUM* serial = nullptr;
  BN_hex2bn(&serial, serial_hex);
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(certificate));
  BN_free(serial);
  X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
  X509_set_pubkey(certificate, key->get());
  if (!key_id.empty()) {
    AUTHORITY_KEYID* aki = AUTHORITY_KEYID_new();
    aki->keyid = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(aki->keyid, reinterpret_cast<const unsigned char*>(key_id.data()),
                          static_cast<int>(key_id.size()));
    X509_add1_ext_i2d(certificate, NID_authority_key_identifier, aki, 0, X509V3_ADD_DEFAULT);
    AUTHORITY_KEYID_free(aki);
  }
  X509_sign(certificate, key->get(), EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, certificate);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string pem(data, length);
  BIO_free(bio);
  X509_free(certificate);
  return pem;
}

TEST(RenewalCertificateId, JoinsKeyIdAndSerialContentKeepingALeadingZero) {
  const std::string key_id(
      "\x69\x88\x5b\x6b\x87\x46\x40\x41\xe1\xb3\x7b\x84\x7b\xa0\xae\x2c"
      "\xde\x01\xc8\xd4",
      20);
  // RFC 9773's example: serial 0x0087..., whose DER content keeps the leading zero byte.
  const std::string pem = certificate_pem(key_id, "87654321");
  EXPECT_EQ(renewal_certificate_id("junk\n" + pem), "aYhba4dGQEHhs3uEe6CuLN4ByNQ.AIdlQyE");
  EXPECT_EQ(renewal_certificate_id(certificate_pem(key_id, "01")),
            "aYhba4dGQEHhs3uEe6CuLN4ByNQ.AQ");
  EXPECT_FALSE(renewal_certificate_id(certificate_pem("", "01")));
  EXPECT_FALSE(renewal_certificate_id("no certificate here"));
}

TEST(RetryAfter, ReadsSecondsAndHttpDates) {
  const auto now = std::chrono::system_clock::from_time_t(1700000000);
  EXPECT_EQ(parse_retry_after("120", now), now + std::chrono::seconds(120));
  EXPECT_EQ(parse_retry_after(" 0 ", now), now);
  EXPECT_EQ(parse_retry_after("Sun, 06 Nov 1994 08:49:37 GMT", now),
            std::chrono::system_clock::from_time_t(784111777));
  EXPECT_FALSE(parse_retry_after("-5", now));
  EXPECT_FALSE(parse_retry_after("1.5", now));
  EXPECT_FALSE(parse_retry_after("soon", now));
  EXPECT_FALSE(parse_retry_after("", now));
}

TEST(Rfc3339, ReadsUtcFractionsAndOffsets) {
  EXPECT_EQ(parse_rfc3339("2021-01-03T00:00:00Z"), 1609632000);
  EXPECT_EQ(parse_rfc3339("2021-01-03T00:00:00.123456Z"), 1609632000);
  EXPECT_EQ(parse_rfc3339("2021-01-03T02:00:00+02:00"), 1609632000);
  EXPECT_EQ(parse_rfc3339("1969-12-31T23:59:00Z"), -60);
  EXPECT_FALSE(parse_rfc3339("2021-01-03 00:00:00Z"));
  EXPECT_FALSE(parse_rfc3339("2021-01-03T00:00:00"));
  EXPECT_FALSE(parse_rfc3339("2021-13-03T00:00:00Z"));
}

}  // namespace
}  // namespace korvel::server::tls::acme

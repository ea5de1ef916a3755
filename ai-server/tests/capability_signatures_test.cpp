// The maker's signatures: the built-in key of this build, strict PEM and DER reading of a
// key text, and the descriptor and record checks around Ed25519 over the exact bytes.
#include "korvel/server/capability_knowledge/signatures.hpp"

#include <gtest/gtest.h>

#include "capability_fixture.hpp"

namespace korvel::server::capability_knowledge {
namespace {

using base::json::JsonValue;
using fixtures::json;

std::string pem(std::string_view base64_body) {
  return "-----BEGIN PUBLIC KEY-----\n" + std::string(base64_body) + "\n-----END PUBLIC KEY-----\n";
}

// SubjectPublicKeyInfo texts: Ed25519 (RFC 8410's example), then the same structure for
// X25519 (OID 1.3.101.110) and Ed448 (1.3.101.113, 57 bytes).
constexpr std::string_view kEd25519 =
    "MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=";
const std::string kX25519 = base::crypto::base64_encode(
    std::string("\x30\x2a\x30\x05\x06\x03\x2b\x65\x6e\x03\x21\x00", 12) + std::string(32, '\x07'));
const std::string kEd448 = base::crypto::base64_encode(
    std::string("\x30\x43\x30\x05\x06\x03\x2b\x65\x71\x03\x3a\x00", 12) + std::string(57, '\x07'));

TEST(SigningKey, TheBuiltInKeyLoads) {
  const auto key = load_signing_key();
  ASSERT_TRUE(key) << key.error().code;
  EXPECT_EQ(key->key_id.size(), 24u);
  EXPECT_EQ(key->key_id, built_in_key_id());
  EXPECT_EQ(key->public_key.size(), 32u);
  EXPECT_EQ(built_in_public_key_pem().size(), 113u);
}

TEST(SigningKey, OnlyOneWellFormedEd25519Section) {
  EXPECT_TRUE(parse_signing_key("k", pem(kEd25519)));
  const std::string refused[] = {
      "",
      pem(kEd25519) + pem(kEd25519),      // two sections
      pem(kEd25519) + "trailing text\n",  // text after the section
      pem(kX25519),                       // another algorithm
      pem(kEd448),                        // another curve
      pem("MCwwBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE="),  // a wrong length byte
      pem("MCswBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuEA"),  // a byte left over
      "-----BEGIN PRIVATE KEY-----\n" + std::string(kEd25519) + "\n-----END PRIVATE KEY-----\n",
      "-----BEGIN PUBLIC KEY-----\n" + std::string(kEd25519) + "\n",  // no end line
      pem(std::string(kEd25519).substr(1)),                           // not Base64
  };
  for (const std::string& text : refused) {
    const auto key = parse_signing_key("k", text);
    ASSERT_FALSE(key) << text;
    EXPECT_EQ(key.error().code, "INVALID_WEVRA_PUBLIC_KEY");
    EXPECT_EQ(key.error().status, 503);
  }
}

TEST(DocumentSignature, DescriptorAndRecordChecks) {
  const SigningKey key = load_signing_key().value();
  const std::string message = R"({"schemaVersion":"1.0.0"})";
  const std::string value = fixtures::sign_with_test_key(message);
  ASSERT_EQ(value.size(), 88u);
  const auto descriptor = [&](std::string algorithm, std::string key_id) {
    JsonValue d = JsonValue::object();
    if (!algorithm.empty()) d["signatureAlgorithm"] = algorithm;
    d["keyId"] = key_id;
    return d;
  };
  const auto record = [&](std::string algorithm, std::string key_id, std::string v) {
    JsonValue r = JsonValue::object();
    if (!algorithm.empty()) r["algorithm"] = algorithm;
    r["keyId"] = key_id;
    r["value"] = v;
    return r;
  };
  std::string upper_id = key.key_id;
  upper_id[0] = static_cast<char>(std::toupper(upper_id[0]));
  const struct {
    const char* name;
    JsonValue descriptor, record;
    std::string message;
    const char* code;
  } cases[] = {
      {"valid", descriptor("ed25519", key.key_id), record("ed25519", key.key_id, value), message,
       ""},
      {"descriptor Ed25519", descriptor("Ed25519", key.key_id),
       record("ed25519", key.key_id, value), message, "MANIFEST_SIGNATURE_ALGORITHM_UNSUPPORTED"},
      {"descriptor without algorithm", descriptor("", key.key_id),
       record("ed25519", key.key_id, value), message, "MANIFEST_SIGNATURE_ALGORITHM_UNSUPPORTED"},
      {"key id in another case", descriptor("ed25519", upper_id),
       record("ed25519", key.key_id, value), message, "MANIFEST_SIGNING_KEY_UNTRUSTED"},
      {"record without algorithm", descriptor("ed25519", key.key_id), record("", key.key_id, value),
       message, "MANIFEST_SIGNATURE_INVALID"},
      {"record of another key", descriptor("ed25519", key.key_id),
       record("ed25519", upper_id, value), message, "MANIFEST_SIGNATURE_INVALID"},
      {"unpadded value", descriptor("ed25519", key.key_id),
       record("ed25519", key.key_id, value.substr(0, 86)), message, "MANIFEST_SIGNATURE_INVALID"},
      {"value with a line break", descriptor("ed25519", key.key_id),
       record("ed25519", key.key_id, value.substr(0, 40) + "\n" + value.substr(41)), message,
       "MANIFEST_SIGNATURE_INVALID"},
      {"a final line feed added", descriptor("ed25519", key.key_id),
       record("ed25519", key.key_id, value), message + "\n", "MANIFEST_SIGNATURE_INVALID"},
      {"another signature", descriptor("ed25519", key.key_id),
       record("ed25519", key.key_id, fixtures::sign_with_test_key("other")), message,
       "MANIFEST_SIGNATURE_INVALID"},
  };
  for (const auto& c : cases) {
    const auto verified = verify_document_signature(key, c.message, c.descriptor, c.record);
    EXPECT_EQ(verified ? "" : verified.error().code, std::string(c.code)) << c.name;
  }
}

}  // namespace
}  // namespace korvel::server::capability_knowledge

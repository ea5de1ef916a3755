#include "korvel/server/capability_knowledge/signatures.hpp"

#include <array>
#include <cstdint>

#include "korvel/base/crypto/base64url.hpp"
#include "korvel/base/crypto/ed25519.hpp"

namespace korvel::server::capability_knowledge {
namespace {

using base::json::find_member;
using base::json::JsonValue;

constexpr std::string_view kBegin = "-----BEGIN PUBLIC KEY-----";
constexpr std::string_view kEnd = "-----END PUBLIC KEY-----";

// SEQUENCE { SEQUENCE { OID 1.3.101.112 } BIT STRING (0 unused bits, 32 bytes) }: the only
// DER form an Ed25519 SubjectPublicKeyInfo can take, so the structure is checked exactly.
constexpr std::array<std::uint8_t, 12> kEd25519Prefix = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                         0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};

std::unexpected<base::Error> invalid_key() {
  return base::fail("INVALID_WEVRA_PUBLIC_KEY", 503);
}
std::unexpected<base::Error> invalid_signature() {
  return base::fail("MANIFEST_SIGNATURE_INVALID", 400);
}

bool text_equals(const JsonValue& object, std::string_view key, std::string_view expected) {
  const JsonValue* value = find_member(object, key);
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == expected;
}

// The next line of `text` from `pos` (without its line feed; a carriage return before it is
// dropped), or none at the end.
std::optional<std::string_view> next_line(std::string_view text, std::size_t& pos) {
  if (pos >= text.size()) return std::nullopt;
  const std::size_t end = text.find('\n', pos);
  std::string_view line = text.substr(pos, end == std::string_view::npos ? end : end - pos);
  pos = end == std::string_view::npos ? text.size() : end + 1;
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// The DER bytes of the one PEM section of `pem`; none when there is no section, another
// label, a malformed body, or anything but blank lines after the end line.
std::optional<std::string> single_pem_section(std::string_view pem) {
  std::size_t pos = 0;
  std::optional<std::string_view> line;
  while ((line = next_line(pem, pos)) && line->empty()) {
  }
  if (!line || *line != kBegin) return std::nullopt;
  std::string body;
  while (true) {
    line = next_line(pem, pos);
    if (!line) return std::nullopt;  // no end line
    if (*line == kEnd) break;
    if (line->starts_with("-----")) return std::nullopt;
    body += *line;
  }
  while ((line = next_line(pem, pos))) {
    if (!line->empty()) return std::nullopt;  // a second section or other text
  }
  return base::crypto::decode_base64_canonical(body);
}

}  // namespace

base::Result<SigningKey> parse_signing_key(std::string_view key_id, std::string_view pem) {
  const auto der = single_pem_section(pem);
  if (!der || der->size() != kEd25519Prefix.size() + base::crypto::ed25519_public_key_size)
    return invalid_key();
  for (std::size_t k = 0; k < kEd25519Prefix.size(); ++k) {
    if (static_cast<std::uint8_t>((*der)[k]) != kEd25519Prefix[k]) return invalid_key();
  }
  return SigningKey{std::string(key_id), der->substr(kEd25519Prefix.size())};
}

const base::Result<SigningKey>& load_signing_key() {
  // The key is built in: parsed once for every manifest and document of the process.
  static const base::Result<SigningKey> key =
      parse_signing_key(built_in_key_id(), built_in_public_key_pem());
  return key;
}

base::Result<void> check_signing_key(const SigningKey& key, const JsonValue& descriptor) {
  if (!text_equals(descriptor, "signatureAlgorithm", "ed25519"))
    return base::fail("MANIFEST_SIGNATURE_ALGORITHM_UNSUPPORTED", 400);
  if (!text_equals(descriptor, "keyId", key.key_id))
    return base::fail("MANIFEST_SIGNING_KEY_UNTRUSTED", 400);
  return {};
}

base::Result<void> verify_document_signature(const SigningKey& key, std::string_view message,
                                             const JsonValue& descriptor, const JsonValue& record) {
  KORVEL_TRY(check_signing_key(key, descriptor));
  if (!text_equals(record, "algorithm", "ed25519") || !text_equals(record, "keyId", key.key_id))
    return invalid_signature();
  const JsonValue* value = find_member(record, "value");
  if (value == nullptr || !value->is_string() || value->get_ref<const std::string&>().size() != 88)
    return invalid_signature();
  const auto signature = base::crypto::decode_base64_canonical(value->get_ref<const std::string&>());
  if (!signature || signature->size() != base::crypto::ed25519_signature_size ||
      !base::crypto::ed25519_verify(key.public_key, message, *signature))
    return invalid_signature();
  return {};
}

}  // namespace korvel::server::capability_knowledge

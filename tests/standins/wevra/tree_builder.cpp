// Signing is over the exact manifest bytes; the signature object, whether inline or
// fetched, carries the built-in key id so that the client's key check passes.
#include "tree_builder.hpp"

#include "korvel/base/crypto/digest.hpp"
#include "korvel/server/capability_knowledge/signatures.hpp"
#include "signer.hpp"

namespace korvel::standins::wevra {

// Fills the shared file map and returns the JSON references that listing entries use to point into
// it. signed_manifest signs the bytes, stores them through put, then either embeds the signature
// or stores it as a second document and links that. absent_reference gives the linked shape but
// stores nothing. Both members are references, so the caller's options and map must outlive the
// builder.
std::string TreeBuilder::url(std::string_view path) const {
  return "https://" + options.host + "/" + std::string(path);
}

std::string TreeBuilder::put(const std::string& path, std::string bytes) {
  // Hashed before the move below gives the bytes away. A path already present is overwritten.
  std::string digest = base::crypto::sha256_hex(bytes);
  files[path] = std::move(bytes);
  return digest;
}

base::Result<JsonValue> TreeBuilder::signed_manifest(const std::string& path, std::string bytes,
                                                     std::size_t index) {
  const std::string key_id(server::capability_knowledge::built_in_key_id());
  const std::string value = KORVEL_TRY(sign_ed25519_base64(KORVEL_WEVRA_TEST_PRIVATE_KEY, bytes));
  // The bytes are moved into the tree here, so signing has to come first.
  const std::string digest = put(path, std::move(bytes));
  JsonValue reference = {
      {"url", url(path)}, {"sha256", digest}, {"signatureAlgorithm", "ed25519"}, {"keyId", key_id}};
  // Mixed alternates by index: entry 0 is inline, entry 1 by URL, entry 2 inline again.
  const bool by_url = options.signatures == SignatureStyle::url ||
                      (options.signatures == SignatureStyle::mixed && index % 2 == 1);
  if (!by_url) {
    reference["signature"] = value;
    return reference;
  }
  const std::string signature_path = path + ".sig";
  put(signature_path,
      document_text({{"algorithm", "ed25519"}, {"keyId", key_id}, {"value", value}}));
  reference["signatureUrl"] = url(signature_path);
  return reference;
}

std::string document_text(const JsonValue& value) {
  return base::json::write_json_pretty(value) + "\n";
}

JsonValue absent_reference(const TreeBuilder& tree, const std::string& path) {
  return {{"url", tree.url(path)},
          {"sha256", base::crypto::sha256_hex(path)},
          {"signatureAlgorithm", "ed25519"},
          {"keyId", std::string(server::capability_knowledge::built_in_key_id())},
          {"signatureUrl", tree.url(path + ".sig")}};
}

}  // namespace korvel::standins::wevra

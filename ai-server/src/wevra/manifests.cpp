/*
 * Fetches manifests and the documents they list, and returns them parsed once their bytes have
 * been checked. For a manifest, the key is matched to the reference, the signature is obtained,
 * and the downloaded bytes must pass the digest and then the signature before they are parsed. A
 * listed document has no signature of its own: it is held to the size and digest given for it, so
 * the list should come from a manifest that has passed the first check.
 */
#include "korvel/server/wevra/manifests.hpp"

#include "korvel/base/crypto/digest.hpp"
#include "korvel/server/capability_knowledge/artifact_entries.hpp"
#include "korvel/server/capability_knowledge/signatures.hpp"
#include "korvel/server/wevra/client.hpp"

namespace korvel::server::wevra {
namespace {

using base::json::JsonValue;

constexpr std::size_t reference_text_limit = 4096;

// Gives null for a value that is not an object, so callers need no type test of their own.
const JsonValue* member(const JsonValue& object, std::string_view key) {
  return object.is_object() ? base::json::find_member(object, key) : nullptr;
}

// A member that is a string of 1 to 4096 bytes.
const std::string* reference_text(const JsonValue& reference, std::string_view key) {
  const JsonValue* value = member(reference, key);
  if (value == nullptr || !value->is_string()) return nullptr;
  const std::string& text = value->get_ref<const std::string&>();
  if (text.empty() || text.size() > reference_text_limit) return nullptr;
  return &text;
}

base::Error signature_invalid() {
  return {"MANIFEST_SIGNATURE_INVALID", 400};
}

// Brings both ways of giving a signature into one form, an object that verify_document_signature
// can take.
boost::asio::awaitable<base::Result<JsonValue>> signature_object(const Service& service,
                                                                 const JsonValue& reference) {
  // An inline signature takes precedence. If it is present but not a string, the call fails and
  // does not fall back to the address.
  if (const JsonValue* inline_value = member(reference, "signature")) {
    if (!inline_value->is_string()) co_return std::unexpected(signature_invalid());
    JsonValue object = JsonValue::object();
    object["algorithm"] = "ed25519";
    const JsonValue* key_id = member(reference, "keyId");
    // A missing key id is entered as null and not refused here; the object goes on to the
    // signature check with it.
    object["keyId"] = key_id != nullptr ? *key_id : JsonValue();
    object["value"] = *inline_value;
    co_return object;
  }
  const JsonValue* url = member(reference, "signatureUrl");
  if (url == nullptr || !url->is_string() || url->get_ref<const std::string&>().empty())
    co_return base::fail("MANIFEST_SIGNATURE_MISSING", 400);
  KORVEL_CO_TRY_AWAIT(
      const std::string body,
      co_await fetch_service_document(service, url->get_ref<const std::string&>(), signature_cap));
  auto parsed = parse_service_json(body);
  // Unreadable JSON counts as a bad signature here, not as the bad catalog that parse_service_json
  // would report.
  if (!parsed) co_return std::unexpected(signature_invalid());
  co_return std::move(*parsed);
}

}  // namespace

boost::asio::awaitable<base::Result<JsonValue>> verify_manifest_signature(
    const Service& service, const JsonValue& reference) {
  const auto& key = capability_knowledge::load_signing_key();
  if (!key) co_return std::unexpected(key.error());
  // Comes before the downloads, so a reference that does not fit the key costs no request.
  KORVEL_CO_CHECK(capability_knowledge::check_signing_key(*key, reference));
  KORVEL_CO_TRY_AWAIT(const JsonValue signature, co_await signature_object(service, reference));

  const std::string* url = reference_text(reference, "url");
  if (url == nullptr) co_return std::unexpected(invalid_wevra_catalog());
  KORVEL_CO_TRY_AWAIT(const std::string bytes,
                      co_await fetch_service_document(service, *url, manifest_cap));

  const std::string* expected = reference_text(reference, "sha256");
  if (expected == nullptr) co_return std::unexpected(invalid_wevra_catalog());
  // Brings the expected digest to lower-case digits, so that it can be compared as text with the
  // computed one.
  const std::string digest = KORVEL_CO_TRY(capability_knowledge::parse_sha256_digest(*expected));
  if (base::crypto::sha256_hex(bytes) != digest)
    co_return base::fail("MANIFEST_INTEGRITY_FAILED", 400);

  // The signature covers the bytes as received. Parsing comes afterwards, because writing the JSON
  // out again could change spacing or order and no longer match.
  KORVEL_CO_CHECK(
      capability_knowledge::verify_document_signature(*key, bytes, reference, signature));
  co_return parse_service_json(bytes);
}

base::Result<base::Url> manifest_folder(std::string_view manifest_url) {
  auto url = base::parse_url(manifest_url);
  if (!url) return std::unexpected(invalid_wevra_catalog());
  // Resolving "./" drops the last path segment and any query: "/m/3/manifest.json?x=1" becomes
  // "/m/3/".
  auto folder = base::parse_url("./", *url);
  if (!folder) return std::unexpected(invalid_wevra_catalog());
  return std::move(*folder);
}

boost::asio::awaitable<base::Result<JsonValue>> fetch_manifest_document(
    const Service& service, const base::Url& base, const catalog::Artifact& listed) {
  // A listed size above the cap is refused before any download.
  if (listed.bytes > listed_document_cap) co_return std::unexpected(invalid_wevra_catalog());
  // The path may resolve to somewhere outside the folder; fetch_service_document still applies the
  // address check to the result.
  const auto resolved = base::parse_url(listed.path, base);
  if (!resolved) co_return std::unexpected(invalid_wevra_catalog());
  KORVEL_CO_TRY_AWAIT(const std::string body, co_await fetch_service_document(
                                                  service, resolved->href(), listed_document_cap));
  // The size is compared first, so the digest is not computed for a body of the wrong length. The
  // listed digest is compared as plain text and must already be in the form sha256_hex gives.
  if (body.size() != listed.bytes || base::crypto::sha256_hex(body) != listed.sha256)
    co_return base::fail("MANIFEST_INTEGRITY_FAILED", 400);
  co_return parse_service_json(body);
}

}  // namespace korvel::server::wevra

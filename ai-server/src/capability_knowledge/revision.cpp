/*
 * Verifies a revision of capability knowledge and everything it refers to before handing it out as
 * an entry. The signed root document comes first, then the subject and engine manifests, then the
 * evidence files, and last the contract between them. Files come from the new store, the previous
 * store or a document source, and each is checked against its reference by size and SHA-256 before
 * it is kept. A cached revision goes through the same path without a source. The remaining
 * functions derive the subject of an installed offer and detect withdrawn ids.
 */
#include "korvel/server/capability_knowledge/revision.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <charconv>
#include <vector>

#include "korvel/base/crypto/base64.hpp"
#include "korvel/base/crypto/base64url.hpp"
#include "korvel/base/crypto/digest.hpp"
#include "korvel/base/url.hpp"
#include "korvel/core/validation.hpp"
#include "korvel/server/capability_knowledge/contract.hpp"
#include "korvel/server/capability_knowledge/signatures.hpp"
#include "members.hpp"

namespace korvel::server::capability_knowledge {
namespace {

using base::json::json_equal;
using base::json::JsonValue;
using members::at;
using members::text;

// Slashes at both ends are dropped, but doubled ones inside give an empty part: "/a//b/" yields
// "a", "" and "b". The result has at least one part, and the parts are views into `path`, which
// must outlive them.
std::vector<std::string_view> split_path(std::string_view path) {
  while (path.starts_with('/'))
    path.remove_prefix(1);
  while (path.ends_with('/'))
    path.remove_suffix(1);
  std::vector<std::string_view> parts;
  while (true) {
    const auto slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// Digits with one optional leading "+", no overflow.
std::optional<std::uint64_t> parse_version_number(std::string_view text) {
  // `std::from_chars` does not accept a plus sign, so it is removed first; a second one then makes
  // parsing fail.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end position must be the end of the text, otherwise "12a" would pass as 12.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Works out the size without decoding and relies on padded Base64: "TQ==" gives 4 / 4 * 3 - 2 = 1
// byte.
std::size_t decoded_size(std::string_view base64) {
  std::size_t padding = 0;
  for (auto it = base64.rbegin(); it != base64.rend() && *it == '='; ++it)
    ++padding;
  return base64.size() / 4 * 3 - padding;
}

// The files of one revision being checked, with the running Base64 total of the new store.
struct Stores {
  ReferenceStore fresh;
  std::size_t fresh_base64 = 0;
  // Only a reference, so the earlier store must outlive the whole check.
  const ReferenceStore& previous;
};

base::Result<void> put(Stores& stores, const std::string& sha256, std::string base64) {
  auto [at_key, inserted] = stores.fresh.try_emplace(sha256);
  // Takes the old text out of the total before the new one is added. A file of 8 characters put
  // twice counts 8 - 8 + 8 = 8, not 16.
  if (!inserted) stores.fresh_base64 -= at_key->second.size();
  stores.fresh_base64 += base64.size();
  at_key->second = std::move(base64);
  // Checked after the insertion, so on failure the store already holds the entry; callers must
  // give up the revision then. The file count must stay below its limit, while the Base64 total
  // may reach its own.
  return require_capability_knowledge(stores.fresh.size() < kStoreFilesLimit &&
                                      stores.fresh_base64 <= kStoreBase64Limit);
}

// The bytes of one referenced file, kept in the new store.
boost::asio::awaitable<base::Result<std::string>> verify_capability_reference(
    const JsonValue& reference, const JsonValue& descriptor, Stores& stores,
    const DocumentSource* source) {
  const JsonValue& sha = at(reference, "sha256");
  if (!sha.is_string()) co_return invalid_capability_knowledge_error();
  const std::string& sha256 = sha.get_ref<const std::string&>();
  const JsonValue* listed = nullptr;
  // The descriptor must list a file with the same hash, size and media type. The first such entry
  // also supplies the address for a fetch.
  for (const JsonValue& entry : member_array(descriptor, "references")) {
    if (json_equal(at(entry, "sha256"), sha) &&
        json_equal(at(entry, "sizeBytes"), at(reference, "sizeBytes")) &&
        json_equal(at(entry, "mediaType"), at(reference, "mediaType"))) {
      listed = &entry;
      break;
    }
  }
  if (listed == nullptr) co_return invalid_capability_knowledge_error();

  std::optional<std::string> bytes;
  std::optional<std::string> base64;
  // The new store is searched first because one revision may refer to a file several times; the
  // previous store then spares a fetch for files carried over.
  if (const auto found = stores.fresh.find(sha256); found != stores.fresh.end()) {
    base64 = found->second;
  } else if (const auto kept = stores.previous.find(sha256); kept != stores.previous.end()) {
    base64 = kept->second;
  }
  if (base64) {
    bytes = base::crypto::decode_base64_canonical(*base64);
    if (!bytes) co_return invalid_capability_knowledge_error();
  } else {
    // Without a source, a file found in neither store is an error, which keeps a cached check from
    // fetching.
    const JsonValue& url = at(*listed, "url");
    if (source == nullptr || !url.is_string()) co_return invalid_capability_knowledge_error();
    // Named: see KORVEL_CO_TRY_AWAIT's rules in base/error.hpp.
    auto fetch = (*source)(url.get<std::string>(), kReferencedFileLimit);
    KORVEL_CO_TRY_AWAIT(bytes, co_await std::move(fetch));
  }
  // Applies to stored bytes as well as fetched ones, so a damaged store entry is refused. The size
  // tests come first and spare hashing an oversized file.
  if (bytes->size() > kReferencedFileLimit ||
      !members::is_count(at(reference, "sizeBytes"), bytes->size()) ||
      base::crypto::sha256_hex(*bytes) != sha256)
    co_return invalid_capability_knowledge_error();
  if (!base64) base64 = base::crypto::base64_encode(*bytes);
  KORVEL_CO_CHECK(put(stores, sha256, std::move(*base64)));
  co_return std::move(*bytes);
}

// A manifest named by a signed reference: its file, its signature and its schema version.
boost::asio::awaitable<base::Result<JsonValue>> verify_manifest(const JsonValue& reference,
                                                                const JsonValue& descriptor,
                                                                Stores& stores, std::size_t limit,
                                                                const DocumentSource* source) {
  KORVEL_CO_TRY_AWAIT(const std::string bytes,
                      co_await verify_capability_reference(reference, descriptor, stores, source));
  JsonValue manifest = KORVEL_CO_TRY(verify_capability_knowledge(bytes, reference, limit));
  // The version must equal the one in the reference and start with "1.": "1.0" passes, "1" and
  // "2.0" do not.
  const JsonValue& version = at(manifest, "schemaVersion");
  if (!json_equal(version, at(reference, "schemaVersion")) || text(version).size() < 2 ||
      !text(version).starts_with("1."))
    co_return invalid_capability_knowledge_error();
  co_return std::move(manifest);
}

}  // namespace

JsonValue match_capability_subject(const JsonValue& value) {
  JsonValue subject = JsonValue::object();
  for (const char* key : {"model", "version", "platform", "architecture"})
    subject[key] = at(value, key);
  return subject;
}

// Splits the id at its last dash and requires the download path to repeat the same parts. Id
// "foo-bar-12" with version "12" and path "/local-ai/foo-bar/12/linux/x64/f" gives model
// "foo-bar", version 12, platform "linux" and architecture "x64".
base::Result<JsonValue> capability_subject_for_installation(const catalog::Offer& offer) {
  if (offer.distribution != "wevra-files") return invalid_capability_knowledge_error();
  const auto dash = offer.id.rfind('-');
  if (dash == std::string::npos) return invalid_capability_knowledge_error();
  const std::string_view id = offer.id;
  const std::string_view prefix = id.substr(0, dash);
  const auto number = parse_version_number(id.substr(dash + 1));
  // Writing the number back forces the offer's version into plain decimal form: "012" or "+12"
  // fails, since 12 is written as "12".
  if (!number || std::to_string(*number) != offer.version || !core::is_valid_identifier(prefix))
    return invalid_capability_knowledge_error();
  const auto url = base::parse_url(offer.download_url);
  if (!url) return invalid_capability_knowledge_error();
  const auto parts = split_path(url->path);
  std::size_t i = 0;
  while (i < parts.size() && parts[i] != "local-ai")
    ++i;
  // Four parts must follow the marker. The same bound covers a path without the marker, where `i`
  // equals the number of parts, and guards the indexing after it.
  if (i + 4 >= parts.size() || parts[i + 1] != prefix || parts[i + 2] != offer.version)
    return invalid_capability_knowledge_error();
  JsonValue subject = JsonValue::object();
  subject["model"] = std::string(prefix);
  subject["version"] = *number;
  subject["platform"] = std::string(parts[i + 3]);
  subject["architecture"] = std::string(parts[i + 4]);
  return subject;
}

base::Result<JsonValue> verify_capability_knowledge(std::string_view bytes,
                                                    const JsonValue& reference, std::size_t limit) {
  // Size and hash are compared first, then the signature; the bytes are parsed as JSON only once
  // all of these hold.
  KORVEL_TRY(require_capability_knowledge(
      bytes.size() <= limit && members::is_count(at(reference, "sizeBytes"), bytes.size()) &&
      members::is_text(at(reference, "sha256"), base::crypto::sha256_hex(bytes))));
  const auto& loaded = load_signing_key();
  if (!loaded) return std::unexpected(loaded.error());
  const SigningKey& key = *loaded;
  // Only the reference's own members decide; a wrong algorithm or key id is a bad signature.
  JsonValue trusted = JsonValue::object();
  // The expected algorithm and key id come from here and the loaded key, while `record` carries
  // what the reference claims.
  trusted["signatureAlgorithm"] = "ed25519";
  trusted["keyId"] = key.key_id;
  JsonValue record = JsonValue::object();
  record["algorithm"] = at(reference, "signatureAlgorithm");
  record["keyId"] = at(reference, "keyId");
  record["value"] = at(reference, "signature");
  KORVEL_TRY(verify_document_signature(key, bytes, trusted, record));
  return parse_capability_json(bytes, limit);
}

// Each step relies on the ones before it, and the first failure ends the check without an entry.
// The arguments are references, so the caller must keep them alive until the coroutine has
// finished.
boost::asio::awaitable<base::Result<KnowledgeEntry>> verify_capability_revision(
    const JsonValue& descriptor, const std::string& root, const std::optional<std::string>& etag,
    const ReferenceStore& previous, const DocumentSource* source) {
  const JsonValue& listed = at(descriptor, "references");
  if (!listed.is_array() || listed.size() > kDescriptorReferencesLimit)
    co_return invalid_capability_knowledge_error();
  const auto root_bytes = base::crypto::decode_base64_canonical(root);
  if (!root_bytes) co_return invalid_capability_knowledge_error();
  JsonValue document = KORVEL_CO_TRY(
      verify_capability_knowledge(*root_bytes, at(descriptor, "document"), kRootDocumentLimit));
  // A member missing on both sides reads as null twice and counts as equal; missing on one side
  // only, it fails unless the other is null.
  for (const char* key : {"revision", "schemaVersion", "previous"})
    if (!json_equal(at(document, key), at(descriptor, key)))
      co_return invalid_capability_knowledge_error();
  if (!json_equal(at(document, "lifecycle", "state"), at(descriptor, "lifecycle", "state")))
    co_return invalid_capability_knowledge_error();

  Stores stores{{}, 0, previous};
  KORVEL_CO_TRY_AWAIT(const JsonValue manifest,
                      co_await verify_manifest(at(document, "subject", "manifest"), descriptor,
                                               stores, kRootDocumentLimit, source));
  EngineManifests engine_manifests;
  for (const JsonValue& engine : member_array(document, "engines")) {
    for (const JsonValue& build : member_array(engine, "builds")) {
      const JsonValue& reference = at(build, "manifest");
      KORVEL_CO_TRY_AWAIT(JsonValue built, co_await verify_manifest(reference, descriptor, stores,
                                                                    kEngineManifestLimit, source));
      const JsonValue& sha = at(reference, "sha256");
      if (!sha.is_string()) co_return invalid_capability_knowledge_error();
      // Keyed by file hash, so builds that name the same manifest share one element.
      engine_manifests.insert_or_assign(sha.get<std::string>(), std::move(built));
    }
  }
  for (const JsonValue& evidence : member_array(document, "evidence")) {
    // The bytes are not needed further; the call is made to check the files and keep them in the
    // new store.
    for (const JsonValue* reference :
         {&at(evidence, "artifact"), &at(evidence, "protocol", "reference")}) {
      KORVEL_CO_CHECK(co_await verify_capability_reference(*reference, descriptor, stores, source));
    }
  }
  // Counts decoded bytes: the root plus each stored file once, however many references point to
  // it.
  std::size_t total = root_bytes->size();
  for (const auto& [sha, base64] : stores.fresh)
    total += decoded_size(base64);
  if (total > kRevisionBytesLimit) co_return invalid_capability_knowledge_error();
  KORVEL_CO_CHECK(check_capability_contract(document, manifest, engine_manifests));

  KnowledgeEntry entry;
  entry.descriptor = descriptor;
  entry.root = root;
  // Holds just the files this revision refers to; those found only in the previous store are not
  // carried along.
  entry.references = std::move(stores.fresh);
  entry.etag = etag;
  entry.document = std::move(document);
  co_return entry;
}

base::Result<KnowledgeEntry> verify_cached_revision(const JsonValue& descriptor,
                                                    const std::string& root,
                                                    const std::optional<std::string>& etag,
                                                    const ReferenceStore& stored) {
  // Without a source nothing suspends: the coroutine runs to its end inside run().
  boost::asio::io_context context;
  auto done = boost::asio::co_spawn(
      context, verify_capability_revision(descriptor, root, etag, stored, nullptr),
      boost::asio::use_future);
  // Must run before `get()`, which would otherwise wait forever, as no other thread drives this
  // context. It also ends before the referenced arguments go out of scope.
  context.run();
  return done.get();
}

// A single withdrawn id in either list is enough. The lists have the member names that
// `collect_request_assertions` writes; no qualification means nothing to match.
bool qualification_uses_withdrawn_ids(const std::optional<JsonValue>& qualification,
                                      JsonList withdrawn_assertions, JsonList withdrawn_evidence) {
  if (!qualification) return false;
  for (const JsonValue& id : member_array(*qualification, "assertion_ids"))
    if (members::contains_equal(withdrawn_assertions, id)) return true;
  for (const JsonValue& id : member_array(*qualification, "evidence_ids"))
    if (members::contains_equal(withdrawn_evidence, id)) return true;
  return false;
}

}  // namespace korvel::server::capability_knowledge

/*
 * Turns listing entries and their verified manifests into catalog offers for engines and models.
 * The asynchronous functions fetch and check the documents, and engine_offer and model_offer then
 * build the offer without any further requests. Values stated in two places, such as archive size,
 * digest and context length, must agree or the entry is refused. JSON is read through a lookup
 * that gives null for anything missing, so each value is tested for type where it is used. An
 * offer is returned after passing the catalog's own validation.
 */
#include "korvel/server/wevra/offers.hpp"

#include <algorithm>
#include <array>

#include "korvel/core/validation.hpp"
#include "korvel/server/capability_knowledge/artifact_entries.hpp"
#include "korvel/server/capability_knowledge/wevra_contracts.hpp"
#include "korvel/server/catalog/rules.hpp"
#include "korvel/server/wevra/client.hpp"
#include "korvel/server/wevra/manifests.hpp"

namespace korvel::server::wevra {
namespace {

using base::json::JsonValue;

// These bounds are used in two ways: a context length outside them refuses the model, while a
// maximum outside them is just left out.
constexpr std::uint64_t min_context = 512;
constexpr std::uint64_t max_context = 262'144;
constexpr std::array tier_names{"mini", "basic", "medium", "advanced"};
// Each name is both the file name without ".json" and the key under which the document is stored.
constexpr std::array evidence_names{"measurements", "provenance"};

// One lasting null, so that a lookup can return a reference even when nothing was found.
const JsonValue& null_value() {
  static const JsonValue null;
  return null;
}

// A member of an object, null when absent or when the value is not an object.
const JsonValue& at(const JsonValue& value, std::string_view key) {
  // Because a non-object gives null, lookups can be nested: if "artifact" is missing, a lookup
  // inside it also gives null instead of failing. The reference points into the given value, which
  // must outlive it.
  if (!value.is_object()) return null_value();
  const JsonValue* found = base::json::find_member(value, key);
  return found != nullptr ? *found : null_value();
}

std::unexpected<base::Error> refuse() {
  return std::unexpected(invalid_wevra_catalog());
}

// A digest text of 1 to 4096 bytes, normalised to 64 lower-case digits.
base::Result<std::string> catalog_digest(const JsonValue& value);

// A string of 1 to 4096 bytes.
base::Result<std::string> required_catalog_text(const JsonValue& value) {
  if (!value.is_string()) return refuse();
  const std::string& text = value.get_ref<const std::string&>();
  if (text.empty() || text.size() > 4096) return refuse();
  return text;
}

base::Result<std::string> catalog_digest(const JsonValue& value) {
  const std::string text = KORVEL_TRY(required_catalog_text(value));
  return capability_knowledge::parse_sha256_digest(text);
}

std::optional<std::uint64_t> unsigned_integer(const JsonValue& value) {
  return base::json::non_negative_integer(value);
}

// Absent or null means unknown and is accepted as empty. Anything else must be a non-negative
// integer, so a negative number or a text refuses the entry.
base::Result<std::optional<std::uint64_t>> optional_memory_bytes(const JsonValue& value) {
  if (value.is_null()) return std::optional<std::uint64_t>();
  const auto bytes = unsigned_integer(value);
  if (!bytes) return refuse();
  return bytes;
}

base::Result<void> check_offer(const catalog::Offer& offer) {
  if (auto valid = catalog::validate_offer(offer); !valid)
    return std::unexpected(core::api_error_from_validation(valid.error()));
  return {};
}

bool is_offer_file(std::string_view path) {
  if (path == "qualification.json" || path == "measurements.json" || path == "provenance.json")
    return true;
  // Has to stand before the general "notices/" test, which would let these files through:
  // "notices/llama-engine/a.txt" is left out, "notices/a.txt" is kept.
  if (path.starts_with("notices/llama-engine/")) return false;
  return path.starts_with("model/") || path.starts_with("templates/") ||
         path.starts_with("licenses/") || path.starts_with("notices/");
}

// True for weights and projector files alike; callers tell them apart by "mmproj" in the path.
bool is_model_gguf(std::string_view path) {
  return path.starts_with("model/") && path.ends_with(".gguf");
}

// Also checks that "model" is a usable string, although it returns just the version. model_offer
// relies on this when it reads the model name without a test of its own. Version 0 is refused.
base::Result<std::string> model_version_text(const JsonValue& entry) {
  KORVEL_TRY(required_catalog_text(at(entry, "model")));
  const auto version = unsigned_integer(at(entry, "version"));
  if (!version || *version == 0) return refuse();
  return std::to_string(*version);
}

// If a path is listed twice, the first entry counts. The pointer leads into the list, which must
// stay unchanged while it is used.
const catalog::Artifact* first_listed(std::span<const catalog::Artifact> listed,
                                      std::string_view path) {
  const auto found = std::ranges::find(listed, path, &catalog::Artifact::path);
  return found == listed.end() ? nullptr : &*found;
}

}  // namespace

bool is_qualified_engine_entry(const JsonValue& entry) {
  const JsonValue& status = at(at(entry, "qualification"), "status");
  return status.is_string() && status.get_ref<const std::string&>() == "qualified";
}

bool is_available_model_entry(const JsonValue& entry) {
  const auto is = [&](std::string_view key) {
    const JsonValue& value = at(entry, key);
    return value.is_string() && value.get_ref<const std::string&>() == "available";
  };
  // "archived" must be present and false. A missing value makes the model unavailable, just like
  // true.
  const JsonValue& archived = at(entry, "archived");
  return is("status") && is("storageStatus") && archived.is_boolean() && !archived.get<bool>();
}

// The listing entry and the signed manifest describe the same archive, so they are compared before
// the entry's values go into the offer.
base::Result<catalog::Offer> engine_offer(const Service& service, const JsonValue& entry,
                                          const JsonValue& manifest) {
  auto artifacts =
      KORVEL_TRY(capability_knowledge::check_engine_manifest(manifest, entry, "linux"));

  const JsonValue& archive = at(entry, "archive");
  const JsonValue& built = at(manifest, "archive");
  const auto size = unsigned_integer(at(archive, "sizeBytes"));
  const auto built_size = unsigned_integer(at(built, "sizeBytes"));
  if (!size || !built_size || *size != *built_size) return refuse();
  const std::string digest = KORVEL_TRY(catalog_digest(at(archive, "sha256")));
  const auto built_digest = catalog_digest(at(built, "sha256"));
  // Both digests have been normalised, so a difference in letter case does not count as a
  // mismatch.
  if (!built_digest || *built_digest != digest) return refuse();

  const std::string engine = KORVEL_TRY(required_catalog_text(at(entry, "engine")));
  const std::string version = KORVEL_TRY(required_catalog_text(at(entry, "version")));
  // Engine "llama" with version "1.2" gives the id "llama-1.2-linux-x86_64".
  const std::array<std::string_view, 4> parts{engine, version, "linux", "x86_64"};
  std::string id = KORVEL_TRY(catalog_identifier(parts));
  std::string url = KORVEL_TRY(required_catalog_text(at(archive, "url")));

  catalog::Offer offer;
  offer.id = std::move(id);
  offer.kind = catalog::Kind(catalog::OfferKind::engine);
  offer.name = engine;
  offer.version = version;
  offer.platform = "linux";
  offer.architecture = "x86_64";
  offer.backend = "cpu";
  offer.download_url = std::move(url);
  offer.download_bytes = *size;
  offer.sha256 = digest;
  offer.artifacts = std::move(artifacts);
  offer.executable = "runtime/llama-server";
  offer.license = "MIT";
  offer.distribution = "wevra-engine";
  // Replaces the "cpu" set above. The function is given the whole offer, so it is called once the
  // artifacts and other fields are in place, and before check_offer, which then judges the final
  // value.
  offer.backend = catalog::engine_backend(offer);
  KORVEL_TRY(check_offer(offer));
  // Used as a test alone: the parsed address is dropped and the offer keeps the text from the
  // entry.
  KORVEL_TRY(check_service_url(offer.download_url, service));
  return offer;
}

base::Result<catalog::Offer> model_offer(const JsonValue& entry, const ModelDocuments& documents,
                                         std::span<const std::string> engine_ids) {
  const std::string version = KORVEL_TRY(model_version_text(entry));
  const std::string model = at(entry, "model").get<std::string>();

  // The offer takes a selection of the listed files in their listed order. The searches and the
  // size sum below work on this selection, so the filter must run first.
  catalog::Offer offer;
  for (const catalog::Artifact& file : documents.listed)
    if (is_offer_file(file.path)) offer.artifacts.push_back(file);

  // Exactly one weights file is accepted. "model/a.gguf" beside "model/mmproj-a.gguf" works, as
  // the second is a projector; weights split over two .gguf files are refused, and so is a model
  // with none.
  std::optional<std::string> weights;
  for (const catalog::Artifact& file : offer.artifacts) {
    if (!is_model_gguf(file.path) || file.path.find("mmproj") != std::string::npos) continue;
    if (weights) return base::fail("MODEL_LAYOUT_UNSUPPORTED", 503);
    weights = file.path;
  }
  if (!weights) return base::fail("MODEL_LAYOUT_UNSUPPORTED", 503);
  // The first projector found is named in the offer. Further ones are not an error and stay among
  // the artifacts.
  for (const catalog::Artifact& file : offer.artifacts) {
    if (!offer.projector && is_model_gguf(file.path) &&
        file.path.find("mmproj") != std::string::npos)
      offer.projector = file.path;
    if (!offer.chat_template && file.path == "templates/chat_template.jinja")
      offer.chat_template = file.path;
  }

  const JsonValue& artifact = at(entry, "artifact");
  // The listing and the qualification document must state the same context length. If the entry
  // says 8192 and the document 4096, the model is refused; 300000 is refused for being above the
  // upper bound.
  const auto context = unsigned_integer(at(at(artifact, "qualification"), "contextLength"));
  if (!context || *context < min_context || *context > max_context) return refuse();
  const auto qualified =
      unsigned_integer(at(at(documents.qualification, "capabilities"), "contextLength"));
  if (!qualified || *qualified != *context) return refuse();

  const std::array<std::string_view, 2> parts{model, version};
  offer.id = KORVEL_TRY(catalog_identifier(parts));
  const JsonValue& llm = at(documents.manifest, "llm");
  const std::string model_id = KORVEL_TRY(required_catalog_text(at(llm, "id")));
  const std::string name = KORVEL_TRY(required_catalog_text(at(entry, "name")));
  offer.name = name + " \u00b7 " + model_id;
  offer.kind = catalog::Kind(catalog::OfferKind::model);
  offer.version = version;
  // A model consists of several files, so the address is that of their folder, and the size is the
  // sum over the selected files.
  offer.download_url = documents.folder_url;
  for (const catalog::Artifact& file : offer.artifacts)
    offer.download_bytes += file.bytes;
  // The digest of the manifest stands for the whole model. refreshed_offer compares it to tell
  // whether an installed model is the same one.
  offer.sha256 = KORVEL_TRY(catalog_digest(at(at(artifact, "manifest"), "sha256")));
  offer.weights = std::move(weights);
  // The model is marked as compatible with each engine id the caller passes in.
  offer.compatible_engines.assign(engine_ids.begin(), engine_ids.end());
  // The cast loses nothing, as the value was found to be at most 262144.
  offer.context = static_cast<std::uint32_t>(*context);
  offer.license = KORVEL_TRY(required_catalog_text(at(llm, "license")));
  offer.distribution = "wevra-files";

  catalog::ModelInfo info;
  // A model whose name is not one of the tiers is still offered, with no tier set.
  if (std::ranges::find(tier_names, std::string_view(model)) != tier_names.end()) info.tier = model;
  // A missing or out-of-range maximum does not refuse the model: 1048576 is above the bound, so
  // the field stays empty.
  if (const auto maximum = unsigned_integer(at(llm, "contextLength"));
      maximum && *maximum >= min_context && *maximum <= max_context)
    info.maximum_context = static_cast<std::uint32_t>(*maximum);
  info.model_id = model_id;
  if (const JsonValue& quantization = at(llm, "quantization"); quantization.is_string())
    info.quantization = quantization.get<std::string>();
  const JsonValue& memory = at(artifact, "memory");
  // Stricter than the maximum above: a memory figure that is present but malformed refuses the
  // model.
  info.minimum_ram_bytes = KORVEL_TRY(optional_memory_bytes(at(memory, "minimumRamBytes")));
  info.minimum_vram_bytes = KORVEL_TRY(optional_memory_bytes(at(memory, "minimumVramBytes")));
  info.qualification = documents.qualification;
  info.evidence_documents = documents.evidence;
  offer.model_info = std::move(info);
  KORVEL_TRY(check_offer(offer));
  return offer;
}

boost::asio::awaitable<base::Result<catalog::Offer>> parse_engine_entry(const Service& service,
                                                                        const JsonValue& entry) {
  KORVEL_CO_TRY_AWAIT(const JsonValue manifest,
                      co_await verify_manifest_signature(service, at(entry, "manifest")));
  co_return engine_offer(service, entry, manifest);
}

// Gathers the manifest, the qualification and any evidence before the offer is built. The
// arguments are references and a span, so the caller must keep them alive until the coroutine has
// finished.
boost::asio::awaitable<base::Result<catalog::Offer>> parse_model_manifest(
    const Service& service, const JsonValue& entry, std::span<const std::string> engine_ids) {
  const JsonValue& reference = at(at(entry, "artifact"), "manifest");
  const std::string url = KORVEL_CO_TRY(required_catalog_text(at(reference, "url")));
  const base::Url checked = KORVEL_CO_TRY(check_service_url(url, service));

  ModelDocuments documents;
  KORVEL_CO_TRY_AWAIT(documents.manifest, co_await verify_manifest_signature(service, reference));
  // The text is not needed yet. A bad model name or version ends the work here, before the
  // manifest is compared with the entry and more documents are fetched.
  KORVEL_CO_CHECK(model_version_text(entry));
  documents.listed =
      KORVEL_CO_TRY(capability_knowledge::check_model_manifest(documents.manifest, entry));
  // Taken from the address already checked, so the listed paths are resolved beside the manifest.
  const auto folder = base::parse_url("./", checked);
  if (!folder) co_return std::unexpected(invalid_wevra_catalog());
  documents.folder_url = folder->href();

  // The qualification document is required, because model_offer takes the confirmed context length
  // from it.
  const catalog::Artifact* qualification = first_listed(documents.listed, "qualification.json");
  if (qualification == nullptr) co_return std::unexpected(invalid_wevra_catalog());
  KORVEL_CO_TRY_AWAIT(JsonValue fetched,
                      co_await fetch_manifest_document(service, *folder, *qualification));
  // Beyond matching its digest, the document must also fit this manifest before it is kept.
  KORVEL_CO_CHECK(capability_knowledge::check_qualification_document(fetched, documents.manifest));
  documents.qualification = std::move(fetched);

  for (const std::string_view name : evidence_names) {
    const catalog::Artifact* listed_file =
        first_listed(documents.listed, std::string(name) + ".json");
    // Evidence is optional if it is not listed. Once listed, a failed download or check ends the
    // whole offer.
    if (listed_file == nullptr) continue;
    KORVEL_CO_TRY_AWAIT(JsonValue document,
                        co_await fetch_manifest_document(service, *folder, *listed_file));
    KORVEL_CO_CHECK(
        capability_knowledge::check_evidence_document(document, name, documents.manifest));
    // The document is moved into the map after its check, which still needed to read it.
    documents.evidence.emplace(name, std::move(document));
  }
  co_return model_offer(entry, documents, engine_ids);
}

}  // namespace korvel::server::wevra

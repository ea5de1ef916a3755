/*
 * Checks catalog offers against fixed limits and answers which backends an engine offer supports.
 * validate_catalog runs validate_offer on its offers in turn and stops at the first refusal.
 * validate_offer applies its groups of rules in a fixed order, so an offer that breaks several
 * gets the code of the first. The artifact step yields the set of lower-cased paths in which the
 * offer's file references are then looked up. The backend queries read an offer without validating
 * it.
 */
#include "korvel/server/catalog/rules.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "korvel/base/json.hpp"
#include "korvel/base/text_case.hpp"
#include "korvel/core/component_path.hpp"

namespace korvel::server::catalog {

namespace {

namespace json = base::json;

constexpr std::uint32_t kMinContext = 512;
constexpr std::uint32_t kMaxContext = 262144;
constexpr std::size_t kMaxModelIdBytes = 256;
constexpr std::size_t kMaxQuantizationBytes = 128;
constexpr std::uint64_t kMaxMemoryRequirement = std::uint64_t{2} << 40;  // 2 TiB
constexpr std::size_t kMaxDocumentBytes = 1048576;
constexpr std::size_t kMaxEvidenceDocuments = 2;
constexpr std::size_t kMaxOfferNameBytes = 256;
constexpr std::size_t kMaxArtifacts = 4096;
constexpr std::uint64_t kMaxDownloadBytes = std::uint64_t{200} << 30;  // 200 GiB
constexpr std::size_t kSha256Digits = 64;
constexpr std::size_t kMaxSignatureBytes = 4096;
constexpr std::uint32_t kModeFile = 420;        // 0644
constexpr std::uint32_t kModeExecutable = 493;  // 0755
constexpr std::size_t kMaxOffers = 10000;

// Each pair holds the Linux and the Windows file name; has_artifact_path compares them exactly,
// letter case included.
constexpr std::array<std::string_view, 2> kCudaRuntimes{"runtime/libggml-cuda.so",
                                                        "runtime/ggml-cuda.dll"};
constexpr std::array<std::string_view, 2> kVulkanRuntimes{"runtime/libggml-vulkan.so",
                                                          "runtime/ggml-vulkan.dll"};

std::unexpected<core::ValidationError> refuse(std::string_view code) {
  return std::unexpected(core::error_from_text(code));
}

bool is_sha256_text(std::string_view text) {
  if (text.size() != kSha256Digits) return false;
  for (const char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// Writes the whole value out to count its bytes, so whitespace in the source text does not count
// towards a limit. Each call costs a full serialization.
std::size_t compact_size(const json::JsonValue& value) {
  json::TextWriter out(json::Layout::compact);
  out.value(value);
  return out.take().size();
}

// Suffixes are matched after lower-casing, so "bin/Tool.EXE" is caught. The server name is looked
// for anywhere in the path, folder names included.
bool looks_like_engine_software(std::string_view path) {
  const std::string lower = base::ascii_lower(path);
  static constexpr std::array<std::string_view, 4> suffixes{".exe", ".dll", ".so", ".dylib"};
  for (const auto suffix : suffixes) {
    if (lower.ends_with(suffix)) return true;
  }
  return lower.find("llama-server") != std::string::npos;
}

// out is written only on success; after a refusal it keeps the caller's value.
bool is_non_negative_integer(const json::JsonValue& value, std::uint64_t& out) {
  const auto number = json::non_negative_integer(value);
  if (number) out = *number;
  return number.has_value();
}

bool is_valid_qualification(const json::JsonValue& q, std::uint32_t context) {
  if (!q.is_object()) return false;
  const auto memory = q.find("memory");
  if (memory == q.end() || !memory->is_object()) return false;
  const auto capabilities = q.find("capabilities");
  if (capabilities == q.end() || !capabilities->is_object()) return false;
  const auto length = capabilities->find("contextLength");
  std::uint64_t tokens = 0;
  if (length == capabilities->end() || !is_non_negative_integer(*length, tokens)) return false;
  // The comparison is made in 64 bits, so a length too large for the 32-bit context cannot wrap
  // round into a match.
  if (tokens != context) return false;
  if (compact_size(q) > kMaxDocumentBytes) return false;
  // The acceptance block is optional, but when present it must hold an array of strings as
  // limitations. An empty array passes.
  const auto acceptance = q.find("qualityAcceptance");
  if (acceptance != q.end()) {
    if (!acceptance->is_object()) return false;
    const auto limitations = acceptance->find("limitations");
    if (limitations == acceptance->end() || !limitations->is_array()) return false;
    for (const auto& item : *limitations) {
      if (!item.is_string()) return false;
    }
  }
  return true;
}

bool is_valid_model_info(const Offer& offer, const ModelInfo& info) {
  if (offer.kind != OfferKind::model) return false;
  if (info.maximum_context) {
    const std::uint32_t maximum = *info.maximum_context;
    // The maximum must also cover the offer's own context: with a context of 8192, a maximum of
    // 4096 is refused although it lies within the general range.
    if (maximum < kMinContext || maximum > kMaxContext || maximum < offer.context) return false;
  }
  if (info.tier) {
    static constexpr std::array<std::string_view, 4> tiers{"mini", "basic", "medium", "advanced"};
    bool known = false;
    for (const auto tier : tiers)
      known = known || *info.tier == tier;
    if (!known) return false;
  }
  if (info.model_id.empty() || info.model_id.size() > kMaxModelIdBytes) return false;
  if (info.quantization && info.quantization->size() > kMaxQuantizationBytes) return false;
  if (info.minimum_ram_bytes && *info.minimum_ram_bytes > kMaxMemoryRequirement) return false;
  if (info.minimum_vram_bytes && *info.minimum_vram_bytes > kMaxMemoryRequirement) return false;
  if (info.qualification && !is_valid_qualification(*info.qualification, offer.context)) {
    return false;
  }
  if (info.evidence_documents.size() > kMaxEvidenceDocuments) return false;
  for (const auto& [key, document] : info.evidence_documents) {
    if (key != "provenance" && key != "measurements") return false;
    if (!document.is_object() || compact_size(document) > kMaxDocumentBytes) return false;
  }
  return true;
}

// Each distribution name belongs to one kind, so "wevra-files" on an engine is refused. Leaving
// the distribution out is valid for either.
bool is_valid_distribution(const Offer& offer) {
  if (!offer.distribution) return true;
  return (*offer.distribution == "wevra-files" && offer.kind == OfferKind::model) ||
         (*offer.distribution == "wevra-engine" && offer.kind == OfferKind::engine);
}

bool is_valid_identity(const Offer& offer) {
  if (!core::is_valid_identifier(offer.id) || !core::is_valid_identifier(offer.version)) {
    return false;
  }
  if (offer.name.empty() || offer.name.size() > kMaxOfferNameBytes) return false;
  // An unknown kind has to stop here, since validate_offer's later kind rules cover only engine
  // and model and would let it through untested.
  if (!offer.kind.known()) return false;
  if (offer.artifacts.empty() || offer.artifacts.size() > kMaxArtifacts) return false;
  if (offer.download_bytes < 1 || offer.download_bytes > kMaxDownloadBytes) return false;
  if (!is_sha256_text(offer.sha256)) return false;
  return offer.signature.size() <= kMaxSignatureBytes;
}

// The lower-cased artifact paths, or none when an artifact breaks its rules.
std::optional<std::set<std::string>> checked_artifact_paths(const Offer& offer) {
  std::set<std::string> seen;
  for (const auto& artifact : offer.artifacts) {
    if (!core::check_path_component(artifact.path)) return std::nullopt;
    // Paths that differ only in letter case count as duplicates: "Runtime/A.bin" and
    // "runtime/a.bin" cannot both be listed. A path that cannot be lower-cased is refused too.
    auto lower = base::to_lower_unicode(artifact.path);
    if (!lower || !seen.insert(std::move(*lower)).second) return std::nullopt;
    if (!is_sha256_text(artifact.sha256)) return std::nullopt;
    if (artifact.bytes > kMaxDownloadBytes) return std::nullopt;
    if (artifact.mode && *artifact.mode != kModeFile && *artifact.mode != kModeExecutable) {
      return std::nullopt;
    }
  }
  return seen;
}

// paths must hold lower-cased text, as checked_artifact_paths returns it. References are lowered
// the same way, so "Model.gguf" finds "model.gguf". One that is not set is skipped.
bool references_resolve(const Offer& offer, const std::set<std::string>& paths) {
  for (const auto* reference :
       {&offer.executable, &offer.weights, &offer.projector, &offer.chat_template}) {
    if (!*reference) continue;
    const auto lower = base::to_lower_unicode(**reference);
    if (!lower || !paths.contains(*lower)) return false;
  }
  return true;
}

bool is_valid_engine(const Offer& offer) {
  return offer.executable.has_value() && !offer.weights.has_value() &&
         offer.compatible_engines.empty();
}

bool is_valid_model(const Offer& offer) {
  if (!offer.weights || offer.executable) return false;
  const bool files_distribution = offer.distribution && *offer.distribution == "wevra-files";
  // A model has to name compatible engines unless it is distributed as "wevra-files".
  if (offer.compatible_engines.empty() && !files_distribution) return false;
  for (const auto& artifact : offer.artifacts) {
    if (looks_like_engine_software(artifact.path)) return false;
  }
  return true;
}

bool has_artifact_path(const Offer& offer, std::span<const std::string_view> paths) {
  for (const auto& artifact : offer.artifacts) {
    for (const auto path : paths) {
      if (artifact.path == path) return true;
    }
  }
  return false;
}

bool is_engine_package(const Offer& offer) {
  return offer.distribution && *offer.distribution == "wevra-engine";
}

}  // namespace

std::expected<void, core::ValidationError> validate_offer(const Offer& offer) {
  if (offer.model_info && !is_valid_model_info(offer, *offer.model_info)) {
    return refuse("INVALID_MODEL_INFO");
  }
  if (!is_valid_distribution(offer)) return refuse("INVALID_DISTRIBUTION");
  if (!is_valid_identity(offer)) return refuse("INVALID_CATALOG");
  const auto paths = checked_artifact_paths(offer);
  // The test of paths must come first, because it is empty when an artifact was refused and may
  // not be dereferenced then.
  if (!paths || !references_resolve(offer, *paths)) return refuse("INVALID_ARTIFACT");
  if (offer.kind == OfferKind::engine && !is_valid_engine(offer)) return refuse("INVALID_ENGINE");
  if (offer.kind == OfferKind::model && !is_valid_model(offer))
    return refuse("MODEL_CONTAINS_ENGINE");
  return {};
}

std::expected<void, core::ValidationError> validate_catalog(const Catalog& catalog) {
  if (catalog.schema_version != 1 || catalog.program != "AI-Server" ||
      catalog.offers.size() > kMaxOffers) {
    return refuse("INVALID_CATALOG");
  }
  // The views refer to the id strings inside catalog, which outlives the set.
  std::unordered_set<std::string_view> ids;
  for (const auto& offer : catalog.offers) {
    KORVEL_TRY(validate_offer(offer));
    // An offer is validated before its id is compared, so a repeated offer that also breaks a rule
    // gets that rule's code and not DUPLICATE_OFFER.
    if (!ids.insert(offer.id).second) return refuse("DUPLICATE_OFFER");
  }
  return {};
}

// A packaged engine that ships a Vulkan or CUDA runtime reports "auto" whatever its backend field
// says. Otherwise the field is returned as it is, possibly empty.
std::optional<std::string> engine_backend(const Offer& offer) {
  if (offer.kind == OfferKind::engine && is_engine_package(offer) &&
      (has_artifact_path(offer, kVulkanRuntimes) || has_artifact_path(offer, kCudaRuntimes))) {
    return "auto";
  }
  return offer.backend;
}

// For a named graphics backend the declared field is tried first, then the files of the package: a
// "wevra-engine" offer listing "runtime/libggml-cuda.so" supports "cuda" even when its backend
// field is empty.
bool engine_supports_backend(const Offer& offer, std::string_view backend) {
  if (backend == "cpu" || backend == "auto") return offer.kind == OfferKind::engine;
  if (offer.backend && *offer.backend == backend) return true;
  if (!is_engine_package(offer)) return false;
  if (backend == "cuda") return has_artifact_path(offer, kCudaRuntimes);
  if (backend == "vulkan") return has_artifact_path(offer, kVulkanRuntimes);
  return false;
}

}  // namespace korvel::server::catalog

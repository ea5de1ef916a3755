// The records that describe installable components: the `Catalog` of the maker's catalog
// service, each `Offer` in it (a model, an engine or a release) with its `Artifact` files
// and, for a model, its `ModelInfo`; and the release envelope `SignedRelease`. An installed
// component keeps its `Offer` as `offer.json`. All five records are closed and accept the
// positional array form; readers check JSON types, widths and presence only (the value
// rules are the validation's). Plain values: a `Catalog` owns its offers, an offer its
// artifacts and model description. Every function is pure and may run on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "korvel/base/error.hpp"
#include "korvel/base/json.hpp"

namespace korvel::server::catalog {

// What an offer is. The reader keeps any text; the offer rules refuse one of no kind.
enum class OfferKind { model, engine, release };
using Kind = base::json::OpenEnum<OfferKind>;

// One file of an offer. `mode` is a POSIX mode written in decimal (420 for 0644).
struct Artifact {
  std::string path;
  std::uint64_t bytes = 0;
  std::string sha256;
  std::optional<std::uint32_t> mode;

  friend bool operator==(const Artifact&, const Artifact&) = default;
};

// The description of a model offer. `qualification` and the evidence documents are kept
// as the service published them.
struct ModelInfo {
  std::optional<std::uint32_t> maximum_context;
  std::optional<std::string> tier;
  std::string model_id;
  std::optional<std::string> quantization;
  std::optional<std::uint64_t> minimum_ram_bytes;
  std::optional<std::uint64_t> minimum_vram_bytes;
  std::optional<base::json::JsonValue> qualification;
  std::map<std::string, base::json::JsonValue> evidence_documents;

  friend bool operator==(const ModelInfo&, const ModelInfo&) = default;
};

// One installable component, and the content of `offer.json`.
struct Offer {
  std::string id;
  Kind kind;
  std::string name;
  std::string version;
  std::optional<std::string> platform;
  std::optional<std::string> architecture;
  std::optional<std::string> backend;
  std::string download_url;
  std::uint64_t download_bytes = 0;
  std::string sha256;
  std::string signature;
  std::vector<Artifact> artifacts;
  std::optional<std::string> executable;
  std::optional<std::string> weights;
  std::optional<std::string> projector;
  std::optional<std::string> chat_template;
  std::vector<std::string> compatible_engines;
  std::vector<std::string> capabilities;
  std::uint32_t context = 0;
  std::string license;
  std::optional<std::string> distribution;
  std::optional<ModelInfo> model_info;

  friend bool operator==(const Offer&, const Offer&) = default;
};

// The catalog document; read only from an already parsed value.
struct Catalog {
  std::uint32_t schema_version = 0;
  std::string program;
  std::vector<Offer> offers;

  friend bool operator==(const Catalog&, const Catalog&) = default;
};

// The envelope of a release manifest: the base64 manifest text and its signature text.
struct SignedRelease {
  std::string manifest;
  std::string signature;

  friend bool operator==(const SignedRelease&, const SignedRelease&) = default;
};

// The bytes of one `offer.json`; a key given twice refuses the document.
base::json::JsonResult<Offer> parse_offer_json(std::string_view bytes);

// The elements of a parsed array read as offers (artifacts), each element in the object or
// the array form; the first element that fails refuses the whole list.
base::json::JsonResult<std::vector<Offer>> offers_from_value_array(
    std::span<const base::json::JsonValue> elements);
base::json::JsonResult<std::vector<Artifact>> artifacts_from_value_array(
    std::span<const base::json::JsonValue> elements);

// The written forms: keys in declaration order; `distribution`, `model_info`, an artifact's
// `mode`, a model's `maximum_context` and `qualification` left out when absent, its
// `evidence_documents` when empty; every other absent optional member written as null.
base::json::JsonValue offer_to_value(const Offer& offer);
base::json::JsonValue catalog_to_value(const Catalog& catalog);
// catalog_to_value written compact, once, to be shared by whoever answers with it.
std::shared_ptr<const std::string> catalog_text(const Catalog& catalog);
// The text of `offer.json` (two-space indent, no final line feed), or
// Error{"STORAGE_UNAVAILABLE", 500} when a text of the offer is not UTF-8 (the file could
// not be read back).
base::Result<std::string> offer_to_pretty_json(const Offer& offer);

// The first artifact whose path is exactly "qualification.json".
std::optional<Artifact> find_qualification_json(std::span<const Artifact> artifacts);
// True when an artifact's path fails the component path rule or its sha256 is not exactly
// 64 characters long.
bool has_invalid_file_entry(std::span<const Artifact> artifacts);
// A refused document of the catalog service: Error{"INVALID_WEVRA_CATALOG", 503}; the
// reading failure itself is dropped.
base::Error invalid_catalog_error(const base::json::Failure& failure);

}  // namespace korvel::server::catalog

template <>
struct korvel::base::json::Enum<korvel::server::catalog::OfferKind> {
  static constexpr std::array spellings{"model", "engine", "release"};
};

template <>
struct korvel::base::json::Record<korvel::server::catalog::Artifact> {
  using A = korvel::server::catalog::Artifact;
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr auto fields = std::make_tuple(
      required("path", &A::path), required("bytes", &A::bytes), required("sha256", &A::sha256),
      optional_defaulted("mode", &A::mode, omit_when_absent));
};

template <>
struct korvel::base::json::Record<korvel::server::catalog::ModelInfo> {
  using M = korvel::server::catalog::ModelInfo;
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr auto fields =
      std::make_tuple(optional_defaulted("maximum_context", &M::maximum_context, omit_when_absent),
                      optional("tier", &M::tier), required("model_id", &M::model_id),
                      optional("quantization", &M::quantization),
                      optional("minimum_ram_bytes", &M::minimum_ram_bytes),
                      optional("minimum_vram_bytes", &M::minimum_vram_bytes),
                      optional_defaulted("qualification", &M::qualification, omit_when_absent),
                      defaulted("evidence_documents", &M::evidence_documents, omit_when_empty));
};

template <>
struct korvel::base::json::Record<korvel::server::catalog::Offer> {
  using O = korvel::server::catalog::Offer;
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr auto fields = std::make_tuple(
      required("id", &O::id), required("kind", &O::kind), required("name", &O::name),
      required("version", &O::version), optional("platform", &O::platform),
      optional("architecture", &O::architecture), optional("backend", &O::backend),
      required("download_url", &O::download_url), required("download_bytes", &O::download_bytes),
      required("sha256", &O::sha256), required("signature", &O::signature),
      required("artifacts", &O::artifacts), optional("executable", &O::executable),
      optional("weights", &O::weights), optional("projector", &O::projector),
      optional("chat_template", &O::chat_template),
      required("compatible_engines", &O::compatible_engines),
      required("capabilities", &O::capabilities), required("context", &O::context),
      required("license", &O::license),
      optional_defaulted("distribution", &O::distribution, omit_when_absent),
      optional_defaulted("model_info", &O::model_info, omit_when_absent));
};

template <>
struct korvel::base::json::Record<korvel::server::catalog::Catalog> {
  using C = korvel::server::catalog::Catalog;
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr auto fields =
      std::make_tuple(required("schema_version", &C::schema_version),
                      required("program", &C::program), required("offers", &C::offers));
};

template <>
struct korvel::base::json::Record<korvel::server::catalog::SignedRelease> {
  using S = korvel::server::catalog::SignedRelease;
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr auto fields =
      std::make_tuple(required("manifest", &S::manifest), required("signature", &S::signature));
};

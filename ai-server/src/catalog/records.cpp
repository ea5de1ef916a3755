#include "korvel/server/catalog/records.hpp"

#include "korvel/base/utf8.hpp"
#include "korvel/core/component_path.hpp"

namespace korvel::server::catalog {

namespace json = base::json;

namespace {

constexpr std::size_t kSha256TextLength = 64;

template <class T>
json::JsonResult<std::vector<T>> records_from_value_array(
    std::span<const json::JsonValue> elements) {
  std::vector<T> out;
  out.reserve(elements.size());
  for (const auto& element : elements) {
    out.push_back(KORVEL_TRY(json::read_json_value<T>(element)));
  }
  return out;
}

}  // namespace

json::JsonResult<Offer> parse_offer_json(std::string_view bytes) {
  return json::read_json_bytes<Offer>(bytes);
}

json::JsonResult<std::vector<Offer>> offers_from_value_array(
    std::span<const json::JsonValue> elements) {
  return records_from_value_array<Offer>(elements);
}

json::JsonResult<std::vector<Artifact>> artifacts_from_value_array(
    std::span<const json::JsonValue> elements) {
  return records_from_value_array<Artifact>(elements);
}

json::JsonValue offer_to_value(const Offer& offer) {
  return json::to_json_value(offer);
}

json::JsonValue catalog_to_value(const Catalog& catalog) {
  return json::to_json_value(catalog);
}

std::shared_ptr<const std::string> catalog_text(const Catalog& catalog) {
  // Written from the record, not from a value tree of it: the same text for a fraction.
  return std::make_shared<const std::string>(json::write_json_compact(catalog));
}

base::Result<std::string> offer_to_pretty_json(const Offer& offer) {
  std::string text = json::write_json_pretty(offer);
  // The writer copies string bytes as they are; text that is not UTF-8 would make a file
  // that the reader refuses at the next start.
  if (!base::is_valid_utf8(text)) return base::fail("STORAGE_UNAVAILABLE", 500);
  return text;
}

std::optional<Artifact> find_qualification_json(std::span<const Artifact> artifacts) {
  for (const auto& artifact : artifacts) {
    if (artifact.path == "qualification.json") return artifact;
  }
  return std::nullopt;
}

bool has_invalid_file_entry(std::span<const Artifact> artifacts) {
  for (const auto& artifact : artifacts) {
    if (!core::check_path_component(artifact.path)) return true;
    if (artifact.sha256.size() != kSha256TextLength) return true;
  }
  return false;
}

base::Error invalid_catalog_error(const json::Failure& /*failure*/) {
  return base::Error{"INVALID_WEVRA_CATALOG", 503};
}

}  // namespace korvel::server::catalog

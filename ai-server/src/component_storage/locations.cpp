#include "korvel/server/component_storage/locations.hpp"

#include "korvel/core/validation.hpp"

namespace korvel::server::component_storage {

std::string component_key(const catalog::Offer& offer) {
  // Only the exact kind "model" goes to "models"; a kind spelled otherwise is an engine.
  return (offer.kind == catalog::OfferKind::model ? "models/" : "engines/") + offer.id;
}

std::filesystem::path find_component_location(const Layout& layout, const catalog::Offer& offer) {
  const auto entry = layout.locations.find(component_key(offer));
  return entry != layout.locations.end() ? std::filesystem::path(entry->second)
                                         : std::filesystem::path(layout.root);
}

std::filesystem::path component_folder_path(const Layout& layout, const catalog::Offer& offer) {
  return find_component_location(layout, offer) / component_key(offer);
}

base::Result<ComponentKeyParts> check_relative_component_path(std::string_view key) {
  const std::size_t slash = key.find('/');
  if (slash == std::string_view::npos) return base::fail("INVALID_COMPONENT_LOCATION", 400);
  const std::string_view folder = key.substr(0, slash);
  const std::string_view id = key.substr(slash + 1);
  if (folder != "models" && folder != "engines")
    return base::fail("INVALID_COMPONENT_LOCATION", 400);
  // A second slash is not an identifier character, so "models/a/b" fails here.
  if (!core::is_valid_identifier(id)) return base::fail("INVALID_COMPONENT_LOCATION", 400);
  return ComponentKeyParts{std::string(folder), std::string(id)};
}

}  // namespace korvel::server::component_storage

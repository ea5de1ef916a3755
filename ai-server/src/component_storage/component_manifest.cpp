/*
 * Stores an offer as pretty JSON in its component folder, where loading and migration read it
 * back.
 */
#include "korvel/server/component_storage/component_manifest.hpp"

#include <string>

#include "korvel/platform/files.hpp"
#include "korvel/server/storage/record_files.hpp"

namespace korvel::server::component_storage {

const std::string_view component_manifest_file = "offer.json";

base::Result<void> write_component_manifest(const std::filesystem::path& folder,
                                            const catalog::Offer& offer) {
  // Converted before the file is touched, so a failed conversion leaves an existing manifest as it
  // was.
  const std::string text = KORVEL_TRY(catalog::offer_to_pretty_json(offer));
  KORVEL_TRY_MAP(platform::write_file_atomic(folder / component_manifest_file, text),
                 storage::storage_error);
  return {};
}

}  // namespace korvel::server::component_storage

#include "korvel/platform/file_metadata.hpp"
#include "korvel/server/component_storage/locations.hpp"
#include "korvel/server/component_storage/records_file.hpp"
#include "korvel/server/storage/record_files.hpp"

namespace korvel::server::component_storage {
namespace {

std::unexpected<base::Error> corrupt_layout() {
  return base::fail("COMPONENT_STORAGE_CORRUPT", 503);
}

// Only a missing file means "no layout yet": a file that cannot be read for another reason
// must stop the start, or its locations would be dropped and then overwritten.
base::Result<Layout> read_layout(const std::filesystem::path& data_directory) {
  auto bytes = KORVEL_TRY(storage::read_record_bytes(data_directory, storage_layout_file));
  if (!bytes) {
    const std::filesystem::path root =
        KORVEL_TRY_MAP(platform::canonical_path(data_directory), storage::storage_error);
    return Layout{.revision = 1, .root = root.native(), .locations = {}, .transaction = {}};
  }
  auto layout = parse_storage_layout_json(*bytes);
  if (!layout) return corrupt_layout();
  if (layout->revision == 0 || layout->locations.size() > max_locations) return corrupt_layout();
  return std::move(*layout);
}

}  // namespace

base::Result<Layout> load_component_storage_layout(const std::filesystem::path& data_directory) {
  Layout layout = KORVEL_TRY(read_layout(data_directory));
  // The root is created again (with its sub-folders) when it has gone; the canonical form
  // is only a check, the layout keeps the root as stored.
  KORVEL_TRY(prepare_component_root(layout.root));
  for (const auto& [key, location] : layout.locations) {
    KORVEL_TRY(check_relative_component_path(key));
    KORVEL_TRY(canonical_component_location(location));
  }
  return layout;
}

}  // namespace korvel::server::component_storage

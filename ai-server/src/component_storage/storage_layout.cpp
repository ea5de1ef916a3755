#include <cstdio>
#include <limits>

#include "korvel/platform/files.hpp"
#include "korvel/server/component_storage/locations.hpp"
#include "korvel/server/component_storage/migration_recovery.hpp"
#include "korvel/server/component_storage/records_file.hpp"
#include "korvel/server/component_storage/storage_record.hpp"
#include "korvel/server/storage/record_files.hpp"

namespace korvel::server::component_storage {
namespace {

namespace fs = std::filesystem;

// The folders of the data directory made at every start, in this order.
constexpr const char* fixed_folders[] = {"engines",    "models",  "downloads",
                                         "operations", "updates", "tls"};

base::Result<void> make_private(const fs::path& folder) {
  KORVEL_TRY_MAP(platform::create_private_dir_all(folder), storage::storage_error);
  return {};
}

}  // namespace

base::Result<std::shared_ptr<StorageRecord>> prepare_storage_layout(
    const fs::path& data_directory) {
  KORVEL_TRY(make_private(data_directory));
  for (const char* name : fixed_folders)
    KORVEL_TRY(make_private(data_directory / name));
  storage::remove_record_temporaries(data_directory);
  Layout layout = KORVEL_TRY(load_component_storage_layout(data_directory));
  auto record = std::make_shared<StorageRecord>(data_directory, std::move(layout));
  // A relocation that cannot be recovered now must not keep the server down: the
  // administrator can run the recovery again through the API.
  if (!recover_component_migration(*record))
    std::fputs("COMPONENT_MIGRATION_RECOVERY_REQUIRED\n", stderr);
  return record;
}

base::Result<fs::path> downloads_dir(const StorageRecord& record) {
  const Layout layout = KORVEL_TRY(record.layout());
  return fs::path(layout.root) / "downloads";
}

base::Result<fs::path> component_downloads_dir(const StorageRecord& record,
                                               const catalog::Offer& offer) {
  const Layout layout = KORVEL_TRY(record.layout());
  return find_component_location(layout, offer) / "downloads";
}

base::Result<fs::path> component_dir(const StorageRecord& record, const catalog::Offer& offer) {
  const Layout layout = KORVEL_TRY(record.layout());
  return component_folder_path(layout, offer);
}

base::Result<void> update_component_locations(StorageRecord& record, const catalog::Offer& offer) {
  auto held = record.write_lock();
  if (held.poisoned) return base::fail("STORAGE_UNAVAILABLE", 500);
  Layout& current = record.layout_under(held.guard);
  Layout changed = current;
  if (changed.locations.erase(component_key(offer)) == 0) return {};
  if (changed.revision == std::numeric_limits<std::uint64_t>::max())
    return base::fail("STORAGE_UNAVAILABLE", 500);
  ++changed.revision;
  // The file first, under the write lock: no reader may see a layout that is not on disk.
  KORVEL_TRY(write_storage_layout(record.data_directory(), changed));
  current = std::move(changed);
  return {};
}

}  // namespace korvel::server::component_storage

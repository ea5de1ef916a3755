#include "korvel/platform/private_dir.hpp"
#include "korvel/server/component_storage/migration.hpp"
#include "korvel/server/server_folders/folder_rules.hpp"
#include "korvel/server/server_folders/folder_work.hpp"

namespace korvel::server::server_folders {
base::Result<base::json::JsonValue> create_server_folder(
    const component_storage::StorageRecord& storage, std::string_view parent,
    std::string_view name) {
  // The parent is opened once and everything after happens through that descriptor, so a
  // link swapped in along the path after the checks moves neither the folder nor its name.
  const OpenedFolder folder = KORVEL_TRY(open_component_location(storage, parent));
  const std::filesystem::path target = folder.canonical / std::string(name);
  KORVEL_TRY(component_storage::check_location_outside_data_folders(storage, target));
  // Private wherever it is made, "/" included: a storage root is no shared folder.
  KORVEL_TRY_MAP(platform::make_private_subdir(folder.directory, name), server_folder_error);
  base::json::JsonValue answer = base::json::JsonValue::object();
  answer["created"] = list_folder_entries(storage, target);
  answer["storage_changed"] = false;
  return answer;
}

}  // namespace korvel::server::server_folders

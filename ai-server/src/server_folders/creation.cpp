#include <sys/stat.h>

#include "korvel/platform/file_metadata.hpp"
#include "korvel/platform/private_dir.hpp"
#include "korvel/server/component_storage/display_path.hpp"
#include "korvel/server/component_storage/migration.hpp"
#include "korvel/server/server_folders/folder_rules.hpp"
#include "korvel/server/server_folders/folder_work.hpp"

namespace korvel::server::server_folders {
namespace {

namespace fs = std::filesystem;

platform::IoResult<void> make_folder(const fs::path& parent, std::string_view name) {
  if (!parent.has_relative_path()) {
    // Directly in "/" the usual mode is kept: a top-level folder is often shared.
    const fs::path target = parent / std::string(name);
    if (::mkdir(target.c_str(), 0777) != 0) return std::unexpected(platform::IoError::last());
    return {};
  }
  // Opened step by step without following links, so no link swapped in after the checks can
  // move where the folder is made.
  auto opened = platform::open_directory_safely(parent);
  if (!opened) return std::unexpected(opened.error());
  return platform::make_private_subdir(*opened, name);
}

}  // namespace

base::Result<base::json::JsonValue> create_server_folder(const state::AppState& state,
                                                         std::string_view parent,
                                                         std::string_view name) {
  const fs::path folder = KORVEL_TRY(validate_component_location(state, parent));
  const auto info = platform::file_metadata(folder, /*follow=*/true);
  if (!info || !S_ISDIR(info->st_mode)) return base::fail("SERVER_FOLDER_CHANGED", 409);
  const fs::path target = folder / std::string(name);
  KORVEL_TRY(component_storage::check_location_outside_data_folders(*state->storage, target));
  KORVEL_TRY_MAP(make_folder(folder, name), server_folder_error);
  const fs::path created =
      KORVEL_TRY(validate_component_location(state, component_storage::display_path(target)));
  base::json::JsonValue answer = base::json::JsonValue::object();
  answer["created"] = list_folder_entries(state, created);
  answer["storage_changed"] = false;
  return answer;
}

}  // namespace korvel::server::server_folders

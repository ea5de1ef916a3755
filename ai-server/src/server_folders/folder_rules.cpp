#include "korvel/server/server_folders/folder_rules.hpp"

#include <array>

#include "korvel/base/unicode_text.hpp"
#include "korvel/platform/file_metadata.hpp"
#include "korvel/server/component_storage/display_path.hpp"
#include "korvel/server/component_storage/locations.hpp"
#include "korvel/server/component_storage/migration.hpp"

namespace korvel::server::server_folders {
namespace {

constexpr std::size_t path_limit = 4096;
constexpr std::size_t name_limit = 255;

// Kernel and runtime trees: never a place for components, and browsing them can hang.
bool inside_system_tree(const std::filesystem::path& canonical) {
  constexpr std::array<std::string_view, 4> trees = {"proc", "sys", "dev", "run"};
  auto part = canonical.begin();
  if (part == canonical.end() || *part != "/") return false;
  if (++part == canonical.end()) return false;
  for (const std::string_view tree : trees)
    if (part->native() == tree) return true;
  return false;
}

}  // namespace

base::Error server_folder_error(const platform::IoError& error) {
  if (error.kind == platform::IoErrorKind::os) {
    switch (error.number) {
      case ENOENT:
        return {"SERVER_FOLDER_CHANGED", 409};
      case EEXIST:
        return {"SERVER_FOLDER_EXISTS", 409};
      case EACCES:
      case EPERM:
        return {"SERVER_FOLDER_PERMISSION_DENIED", 400};
      default:
        break;
    }
  }
  return {"SERVER_FOLDER_UNAVAILABLE", 400};
}

base::Result<std::filesystem::path> validate_component_location(const state::AppState& state,
                                                                std::string_view text) {
  if (text.size() > path_limit || base::contains_control_character(text) || !text.starts_with('/'))
    return component_storage::invalid_component_location();
  const std::filesystem::path path(text);
  KORVEL_TRY(component_storage::resolve_component_location(path));
  std::filesystem::path canonical =
      KORVEL_TRY_MAP(platform::canonical_path(path), server_folder_error);
  if (inside_system_tree(canonical)) return component_storage::invalid_component_location();
  KORVEL_TRY(component_storage::check_location_outside_data_folders(*state->storage, canonical));
  return canonical;
}

base::json::JsonValue list_folder_entries(const state::AppState& state,
                                          const std::filesystem::path& canonical) {
  const bool root = !canonical.has_relative_path();
  base::json::JsonValue entry = base::json::JsonValue::object();
  entry["path"] = component_storage::display_path(canonical);
  entry["name"] = root ? component_storage::display_path(canonical)
                       : component_storage::display_path(canonical.filename());
  entry["can_select"] =
      !root && component_storage::check_location_outside_data_folders(*state->storage, canonical)
                   .has_value();
  entry["writable"] = "unknown";
  return entry;
}

bool is_valid_folder_name(std::string_view name) {
  if (base::trim_unicode_white_space(name).empty()) return false;
  if (name.size() > name_limit || base::contains_control_character(name)) return false;
  if (name.find_first_of("/\\") != std::string_view::npos) return false;
  return name != "." && name != "..";
}

}  // namespace korvel::server::server_folders

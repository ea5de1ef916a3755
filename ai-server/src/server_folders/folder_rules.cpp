/*
 * Checks folder paths and names and turns system errors into the codes of the folder API. A path
 * passes a text check, then a walk by resolve_component_location, and only then is its canonical
 * form tested against the storage folders. validate_component_location ends with a path, while
 * open_component_location ends with an open directory and the path read back from it, for callers
 * that go on to change something there.
 */
#include "korvel/server/server_folders/folder_rules.hpp"

#include "korvel/base/unicode_text.hpp"
#include "korvel/platform/file_metadata.hpp"
#include "korvel/server/component_storage/display_path.hpp"
#include "korvel/server/component_storage/locations.hpp"
#include "korvel/server/component_storage/migration.hpp"

namespace korvel::server::server_folders {
namespace {

constexpr std::size_t path_limit = 4096;
constexpr std::size_t name_limit = 255;

// The limit counts bytes. Empty text is refused too, since it does not start with "/".
base::Result<void> check_text(std::string_view text) {
  if (text.size() > path_limit || base::contains_control_character(text) || !text.starts_with('/'))
    return component_storage::invalid_component_location();
  return {};
}

}  // namespace

// Only errors of kind os carry a number worth reading here; other kinds, and numbers not listed,
// become SERVER_FOLDER_UNAVAILABLE.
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

base::Result<std::filesystem::path> validate_component_location(
    const component_storage::StorageRecord& storage, std::string_view text) {
  KORVEL_TRY(check_text(text));
  const std::filesystem::path path(text);
  // Only a failure matters here; the path that is returned comes from canonical_path below.
  KORVEL_TRY(component_storage::resolve_component_location(path));
  std::filesystem::path canonical =
      KORVEL_TRY_MAP(platform::canonical_path(path), server_folder_error);
  KORVEL_TRY(component_storage::check_location_outside_storage_folders(storage, canonical));
  return canonical;
}

base::Result<OpenedFolder> open_component_location(const component_storage::StorageRecord& storage,
                                                   std::string_view text) {
  KORVEL_TRY(check_text(text));
  const std::filesystem::path path(text);
  KORVEL_TRY(component_storage::resolve_component_location(path));
  // The root has no parent for the safe walk to check; it is opened as itself.
  const bool root = path.lexically_normal() == path.root_path();
  auto opened = root ? platform::open_root_directory() : platform::open_directory_safely(path);
  if (!opened) {
    // A link met on the way was swapped in after the walk above.
    if (opened.error().number == ELOOP) return component_storage::invalid_component_location();
    // Handled before server_folder_error, which has no case for ENOTDIR and would answer
    // SERVER_FOLDER_UNAVAILABLE.
    if (opened.error().number == ENOTDIR) return base::fail("SERVER_FOLDER_CHANGED", 409);
    return std::unexpected(server_folder_error(opened.error()));
  }
  // The path is read from the open directory, so the check below judges the folder that was really
  // opened, whatever the text now leads to.
  std::filesystem::path canonical =
      KORVEL_TRY_MAP(platform::directory_path(*opened), server_folder_error);
  KORVEL_TRY(component_storage::check_location_outside_storage_folders(storage, canonical));
  return OpenedFolder{std::move(*opened), std::move(canonical)};
}

// Builds the entry of one folder; it does not read what the folder holds. The path must already be
// canonical.
base::json::JsonValue list_folder_entries(const component_storage::StorageRecord& storage,
                                          const std::filesystem::path& canonical) {
  const bool root = !canonical.has_relative_path();
  base::json::JsonValue entry = base::json::JsonValue::object();
  entry["path"] = component_storage::display_path(canonical);
  // The root has an empty filename, so its whole path is shown as its name.
  entry["name"] = root ? component_storage::display_path(canonical)
                       : component_storage::display_path(canonical.filename());
  // The root can be browsed but not selected, and neither can a folder that fails the data folder
  // check.
  entry["can_select"] =
      !root &&
      component_storage::check_location_outside_data_folders(storage, canonical).has_value();
  entry["writable"] = "unknown";
  return entry;
}

bool is_valid_folder_name(std::string_view name) {
  if (base::trim_unicode_white_space(name).empty()) return false;
  // A name that shows as nothing, or whose letters show in another order than they are,
  // cannot be told apart from another folder in a list.
  if (base::is_invisible_text(name) ||
      base::starts_with_bidi_control(base::trim_start_unicode_white_space(name)))
    return false;
  // The limit counts bytes: 127 two-byte letters (254) pass, 128 (256) do not.
  if (name.size() > name_limit || base::contains_control_character(name)) return false;
  // With a separator in it, the name would be a path and could lead out of its parent.
  if (name.find_first_of("/\\") != std::string_view::npos) return false;
  return name != "." && name != "..";
}

}  // namespace korvel::server::server_folders

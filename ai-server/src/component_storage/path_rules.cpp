/*
 * Decides which folder paths may hold components and turns them into canonical form.
 * resolve_component_location is the shared check that refuses ".." and symbolic links; both
 * canonical functions run it before resolving a path, one for a given location and one for a
 * location that may not exist yet. File system errors met on the way are mapped to codes that tell
 * a bad path from a permission or space problem.
 */
#include <sys/stat.h>

#include <vector>

#include "korvel/platform/file_metadata.hpp"
#include "korvel/server/component_storage/locations.hpp"
#include "korvel/server/storage/record_files.hpp"

namespace korvel::server::component_storage {
std::unexpected<base::Error> invalid_component_location() {
  return base::fail("INVALID_COMPONENT_LOCATION", 400);
}

// Errors that stem from the path itself become INVALID_COMPONENT_LOCATION; anything not listed
// falls through to the general storage mapping.
base::Error location_io_error(const platform::IoError& error) {
  if (error.kind == platform::IoErrorKind::invalid_input)
    return invalid_component_location().error();
  if (error.kind == platform::IoErrorKind::os) {
    switch (error.number) {
      case EACCES:
      case EPERM:
        return {"COMPONENT_STORAGE_PERMISSION_DENIED", 400};
      case ENOTDIR:
      case EINVAL:
      case ENAMETOOLONG:
        return invalid_component_location().error();
      case ENOSPC:
        return {"COMPONENT_STORAGE_SPACE_REQUIRED", 400};
      default:
        break;
    }
  }
  return storage::storage_error(error);
}

// Walks the path from the root and looks at each prefix without following links, so a link in the
// middle is caught as well as one at the end.
base::Result<void> resolve_component_location(const std::filesystem::path& path) {
  std::filesystem::path accumulated;
  for (const std::filesystem::path& part : path) {
    const std::string& name = part.native();
    if (name.empty()) continue;  // a trailing separator
    if (name == "..") return invalid_component_location();
    if (name == "/") {
      accumulated = "/";  // the root itself is never looked up
      continue;
    }
    // "." inside the path is dropped; only a leading one is kept.
    if (name == "." && !accumulated.empty()) continue;
    accumulated /= part;
    // Relative paths are not looked up; for them only the ".." rule applies.
    if (!accumulated.native().starts_with('/')) continue;
    auto info = platform::file_metadata(accumulated, /*follow=*/false);
    if (!info) {
      // A part that does not exist is allowed, which lets planned folders pass.
      if (platform::is_not_found(info.error())) continue;
      return std::unexpected(location_io_error(info.error()));
    }
    if (S_ISLNK(info->st_mode)) return invalid_component_location();
  }
  return {};
}

base::Result<std::filesystem::path> canonical_component_location(
    const std::filesystem::path& path) {
  std::filesystem::path normal = path.lexically_normal();
  // Normalizing "/data/parts/" keeps the trailing separator, which reads as an empty filename; the
  // parent is then "/data/parts".
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  if (!normal.is_absolute() || !normal.has_relative_path()) return invalid_component_location();
  // The path as given is checked, not the normalized one: "/a/b/../c" would normalize to "/a/c"
  // and hide its "..".
  KORVEL_TRY(resolve_component_location(path));
  return KORVEL_TRY_MAP(platform::canonical_path(path), location_io_error);
}

}  // namespace korvel::server::component_storage

namespace korvel::server::component_storage {

// Canonicalizes the nearest existing ancestor and puts the missing names back. If only "/data"
// exists, "/data/new/parts" collects "parts" then "new", and the reversed loop appends "new" then
// "parts".
base::Result<std::filesystem::path> canonical_planned_location(const std::filesystem::path& path) {
  std::filesystem::path current = path.lexically_normal();
  if (!current.has_filename() && current.has_relative_path()) current = current.parent_path();
  if (!current.is_absolute() || !current.has_relative_path()) return invalid_component_location();
  KORVEL_TRY(resolve_component_location(path));
  std::vector<std::filesystem::path> missing;  // nearest to the path first
  while (!platform::file_metadata(current, /*follow=*/true)) {
    const std::filesystem::path name = current.filename();
    // Stops the climb at the root or at a name that could not be appended again unchanged.
    if (name.empty() || name == "." || name == ".." || !current.has_relative_path())
      return invalid_component_location();
    missing.push_back(name);
    current = current.parent_path();
  }
  std::filesystem::path canonical =
      KORVEL_TRY_MAP(platform::canonical_path(current), location_io_error);
  for (auto name = missing.rbegin(); name != missing.rend(); ++name)
    canonical /= *name;
  return canonical;
}

}  // namespace korvel::server::component_storage

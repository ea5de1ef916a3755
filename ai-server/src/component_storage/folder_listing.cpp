/*
 * Compares paths by their text alone, so links are not resolved.
 */
#include "korvel/server/component_storage/folder_listing.hpp"

#include <algorithm>

namespace korvel::server::component_storage {

std::filesystem::path tidy_path(const std::filesystem::path& path) {
  std::filesystem::path normal = path.lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

bool path_within(const std::filesystem::path& path, const std::filesystem::path& folder) {
  const std::filesystem::path inner = tidy_path(path);
  const std::filesystem::path outer = tidy_path(folder);
  // Whole path components are compared, so /data/models2 is not within /data/models, while a
  // folder counts as within itself.
  const auto [end, rest] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return end == outer.end();
}

}  // namespace korvel::server::component_storage

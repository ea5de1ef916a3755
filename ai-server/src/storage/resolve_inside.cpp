/*
 * Joins a relative path to a base folder and accepts the result only if it lies inside the base
 * and no step below the base is a symbolic link. The containment test uses canonical paths, while
 * the link test walks the path as given, because canonical paths no longer show links.
 */
#include <sys/stat.h>

#include <algorithm>

#include "korvel/core/component_path.hpp"
#include "korvel/platform/file_metadata.hpp"
#include "korvel/server/storage/record_files.hpp"
#include "korvel/server/storage/resolve_inside.hpp"

namespace korvel::server::storage {

base::Result<std::filesystem::path> resolve_inside(const std::filesystem::path& base,
                                                   std::string_view relative) {
  if (!core::check_path_component(relative)) return base::fail("INVALID_PATH", 400);
  const std::filesystem::path joined = base / std::filesystem::path(relative);

  const std::filesystem::path canonical_base =
      KORVEL_TRY_MAP(platform::canonical_path(base), storage_error);
  std::filesystem::path canonical_joined =
      KORVEL_TRY_MAP(platform::canonical_path(joined), storage_error);

  // Component by component: "/srv/base-other" does not lie inside "/srv/base".
  const auto [base_end, joined_end] =
      std::mismatch(canonical_base.begin(), canonical_base.end(), canonical_joined.begin(),
                    canonical_joined.end());
  // Stopping before the end of the base means that some component of it differs or is absent from
  // the joined path.
  if (base_end != canonical_base.end()) return base::fail("INVALID_PATH", 400);

  // Every step below the base as given must be a real entry, even a link that stays inside.
  std::filesystem::path step = base;
  std::string_view rest = relative;
  // For "a/b" this looks at base/a, then base/a/b. Without a slash, substr takes the whole rest
  // and the loop ends after that step.
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    step /= std::filesystem::path(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    const auto info =
        KORVEL_TRY_MAP(platform::file_metadata(step, /*follow=*/false), storage_error);
    if (S_ISLNK(info.st_mode)) return base::fail("INVALID_PATH", 400);
  }
  return canonical_joined;
}

}  // namespace korvel::server::storage

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include "korvel/base/unique_fd.hpp"
#include "korvel/platform/file_metadata.hpp"
#include "korvel/platform/files.hpp"
#include "korvel/server/component_storage/locations.hpp"

namespace korvel::server::component_storage {
namespace {

namespace fs = std::filesystem;

bool can_examine(const fs::path& path) {
  return platform::file_metadata(path, /*follow=*/true).has_value();
}

// The path without "." steps and without a trailing separator, so that parent_path()
// walks one level up at a time.
fs::path tidy(const fs::path& path) {
  fs::path normal = path.lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

std::string probe_name() {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device source;
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string name = ".korvel-write-";
  for (int k = 0; k < 6; ++k)
    name.push_back(alphabet[pick(source)]);
  return name;
}

// Creates, flushes and removes a new file in the root. A taken name is retried with fresh
// characters a few times; 62^6 names make a real clash unlikely.
base::Result<void> write_probe(const fs::path& root) {
  constexpr int attempts = 16;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    const fs::path probe = root / probe_name();
    base::UniqueFd fd(::open(probe.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600));
    if (!fd) {
      if (errno == EEXIST) continue;
      return std::unexpected(location_io_error(platform::IoError::last()));
    }
    if (::fsync(fd.get()) != 0) {
      const platform::IoError error = platform::IoError::last();
      ::unlink(probe.c_str());
      return std::unexpected(location_io_error(error));
    }
    if (::unlink(probe.c_str()) != 0)
      return std::unexpected(location_io_error(platform::IoError::last()));
    return {};
  }
  return std::unexpected(location_io_error(platform::IoError::from_errno(EEXIST)));
}

}  // namespace

base::Result<fs::path> prepare_component_root(const fs::path& path) {
  const fs::path target = tidy(path);
  if (!target.is_absolute() || !target.has_relative_path()) return invalid_component_location();
  KORVEL_TRY(resolve_component_location(path));

  std::vector<fs::path> missing;  // from the path itself upwards
  for (fs::path current = target; !can_examine(current); current = current.parent_path()) {
    if (!current.has_relative_path()) return invalid_component_location();
    missing.push_back(current);
  }
  // Top-most first. A folder someone else made in the meantime fails the creation: two
  // preparations of one new root must not both believe they made it.
  for (auto level = missing.rbegin(); level != missing.rend(); ++level) {
    KORVEL_TRY_MAP(platform::create_private_dir(*level), location_io_error);
  }

  const fs::path root = KORVEL_TRY(canonical_component_location(path));
  for (const char* name : {"models", "engines", "downloads"}) {
    const fs::path sub = root / name;
    KORVEL_TRY(resolve_component_location(sub));
    if (!can_examine(sub)) KORVEL_TRY_MAP(platform::create_private_dir(sub), location_io_error);
    auto info = platform::file_metadata(sub, /*follow=*/true);
    if (!info || !S_ISDIR(info->st_mode)) return invalid_component_location();
  }
  KORVEL_TRY(write_probe(root));
  return root;
}

}  // namespace korvel::server::component_storage

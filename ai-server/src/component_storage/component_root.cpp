#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>

#include "korvel/base/unique_fd.hpp"
#include "korvel/platform/private_dir.hpp"
#include "korvel/server/component_storage/locations.hpp"

namespace korvel::server::component_storage {
namespace {

namespace fs = std::filesystem;

// The path without "." steps and without a trailing separator.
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

std::unexpected<base::Error> last_error() {
  return std::unexpected(location_io_error(platform::IoError::last()));
}

// Creates, flushes and removes a new file in the open root. A taken name is retried with
// fresh characters a few times; 62^6 names make a real clash unlikely.
base::Result<void> write_probe(const platform::SafeDirectory& root) {
  constexpr int attempts = 16;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    const std::string probe = probe_name();
    base::UniqueFd fd(::openat(root.fd.get(), probe.c_str(),
                               O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) {
      if (errno == EEXIST) continue;
      return last_error();
    }
    if (::fsync(fd.get()) != 0) {
      const platform::IoError error = platform::IoError::last();
      ::unlinkat(root.fd.get(), probe.c_str(), 0);
      return std::unexpected(location_io_error(error));
    }
    if (::unlinkat(root.fd.get(), probe.c_str(), 0) != 0) return last_error();
    return {};
  }
  return std::unexpected(location_io_error(platform::IoError::from_errno(EEXIST)));
}

// One private folder made inside the open `parent` (0700 whatever the umask) and opened. A
// folder someone else made first fails the creation: two preparations of one new root must
// not both believe they made it.
base::Result<platform::SafeDirectory> make_level(const platform::SafeDirectory& parent,
                                                 const std::string& name, CreatedFolders& created) {
  if (::mkdirat(parent.fd.get(), name.c_str(), 0700) != 0) return last_error();
  auto parent_copy = base::UniqueFd(::fcntl(parent.fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!parent_copy) return last_error();
  created.made.emplace_back(platform::SafeDirectory{std::move(parent_copy)}, name);
  auto level = KORVEL_TRY_MAP(platform::open_subdirectory_safely(parent, name), location_io_error);
  if (::fchmod(level.fd.get(), 0700) != 0) return last_error();
  return level;
}

// An existing level, opened only as a place to work from (O_PATH): like a lookup by name it
// needs no read permission on the folder, yet it never follows a link.
base::Result<platform::SafeDirectory> open_level(int parent, const char* name) {
  base::UniqueFd fd(::openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) return invalid_component_location();
    return last_error();
  }
  return platform::SafeDirectory{std::move(fd)};
}

// The level `name` inside `parent`: opened when it is there, made when it is missing. A link
// or anything but a folder is refused.
base::Result<platform::SafeDirectory> open_or_make(const platform::SafeDirectory& parent,
                                                   const std::string& name,
                                                   CreatedFolders& created) {
  struct stat facts {};
  if (::fstatat(parent.fd.get(), name.c_str(), &facts, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return last_error();
    return make_level(parent, name, created);
  }
  if (!S_ISDIR(facts.st_mode)) return invalid_component_location();
  return open_level(parent.fd.get(), name.c_str());
}

base::Result<fs::path> prepare(const fs::path& path, CreatedFolders& created) {
  const fs::path target = tidy(path);
  if (!target.is_absolute() || !target.has_relative_path()) return invalid_component_location();
  KORVEL_TRY(resolve_component_location(path));

  platform::SafeDirectory level = KORVEL_TRY(open_level(AT_FDCWD, "/"));
  for (const fs::path& part : target.relative_path())
    level = KORVEL_TRY(open_or_make(level, part.native(), created));
  const fs::path root = KORVEL_TRY_MAP(platform::directory_path(level), location_io_error);
  for (const std::string name : {"models", "engines", "downloads"})
    KORVEL_TRY(open_or_make(level, name, created));
  KORVEL_TRY(write_probe(level));
  return root;
}

}  // namespace

void CreatedFolders::remove() {
  for (auto folder = made.rbegin(); folder != made.rend(); ++folder)
    ::unlinkat(folder->first.fd.get(), folder->second.c_str(), AT_REMOVEDIR);
  made.clear();
}

base::Result<fs::path> prepare_component_root(const fs::path& path, CreatedFolders* created) {
  CreatedFolders made;
  auto prepared = prepare(path, made);
  if (created != nullptr)
    for (auto& folder : made.made)
      created->made.push_back(std::move(folder));
  return prepared;
}

}  // namespace korvel::server::component_storage

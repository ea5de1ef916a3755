#include "korvel/server/component_storage/folder_listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "korvel/platform/fd_io.hpp"

namespace korvel::server::component_storage {
namespace {

struct CloseListing {
  void operator()(DIR* listing) const { ::closedir(listing); }
};

}  // namespace

platform::IoResult<std::vector<FolderEntry>> list_folder(const std::filesystem::path& folder) {
  const int fd = platform::retry_interrupted(
      [&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW); });
  if (fd < 0) return std::unexpected(platform::IoError::last());
  std::unique_ptr<DIR, CloseListing> listing(::fdopendir(fd));
  if (!listing) {
    const platform::IoError error = platform::IoError::last();
    ::close(fd);
    return std::unexpected(error);
  }
  std::vector<FolderEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(platform::IoError::last());
      return entries;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(platform::IoError::last());
    }
    FolderEntry::Type type = FolderEntry::Type::other;
    if (S_ISDIR(info.st_mode))
      type = FolderEntry::Type::folder;
    else if (S_ISLNK(info.st_mode))
      type = FolderEntry::Type::link;
    else if (S_ISREG(info.st_mode))
      type = FolderEntry::Type::file;
    entries.push_back({std::string(name), type});
  }
}

std::filesystem::path tidy_path(const std::filesystem::path& path) {
  std::filesystem::path normal = path.lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

bool path_within(const std::filesystem::path& path, const std::filesystem::path& folder) {
  const std::filesystem::path inner = tidy_path(path);
  const std::filesystem::path outer = tidy_path(folder);
  const auto [end, rest] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return end == outer.end();
}

}  // namespace korvel::server::component_storage

/*
 * Reads a folder entry by entry and tells folders, links and regular files apart without following
 * links. FolderReader::next keeps a failed type lookup inside the entry, while list_folder decides
 * which of those failures end the whole listing.
 */
#include "korvel/platform/folder_listing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "korvel/base/error.hpp"
#include "korvel/platform/fd_io.hpp"

namespace korvel::platform {

void FolderReader::Close::operator()(DIR* listing) const {
  ::closedir(listing);
}

IoResult<FolderReader> FolderReader::open(const std::filesystem::path& folder) {
  // O_NOFOLLOW makes the open fail when the last part of the path is itself a link.
  const int fd = retry_interrupted(
      [&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW); });
  if (fd < 0) return std::unexpected(IoError::last());
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    // Saved before close, which may overwrite errno. The descriptor is still ours here, as
    // fdopendir takes it over only on success.
    const IoError error = IoError::last();
    ::close(fd);
    return std::unexpected(error);
  }
  return FolderReader(listing);
}

IoResult<std::optional<FolderEntry>> FolderReader::next() {
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(listing_.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(IoError::last());
      return std::nullopt;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    FolderEntry found{std::string(name)};
    struct stat info {};
    if (::fstatat(::dirfd(listing_.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
      found.type = std::unexpected(IoError::last());
    else if (S_ISDIR(info.st_mode))
      found.type = FolderEntry::Type::folder;
    else if (S_ISLNK(info.st_mode))
      found.type = FolderEntry::Type::link;
    else if (S_ISREG(info.st_mode))
      found.type = FolderEntry::Type::file;
    return found;
  }
}

IoResult<std::vector<FolderEntry>> list_folder(const std::filesystem::path& folder) {
  FolderReader reader = KORVEL_TRY(FolderReader::open(folder));
  std::vector<FolderEntry> entries;
  for (;;) {
    std::optional<FolderEntry> entry = KORVEL_TRY(reader.next());
    if (!entry) return entries;
    if (!entry->type) {
      // An entry deleted between readdir and fstatat is skipped, not treated as a failure.
      if (entry->type.error().kind == IoErrorKind::os && entry->type.error().number == ENOENT)
        continue;
      return std::unexpected(entry->type.error());
    }
    entries.push_back(std::move(*entry));
  }
}

}  // namespace korvel::platform

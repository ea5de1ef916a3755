/*
 * Opens, names and creates directories through file descriptors instead of repeated path lookups.
 * A path is first split into components, then walked from the root, opening each ancestor relative
 * to the one before and refusing symbolic links. The last component is left to the caller of the
 * walk: open_directory_safely opens it, while open_directory_chain returns just the ancestors. The
 * remaining functions work from a SafeDirectory that is already open.
 */
#include "korvel/platform/private_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "korvel/base/error.hpp"

namespace korvel::platform {
namespace {

// O_NOFOLLOW refuses a symbolic link as the last component, O_DIRECTORY refuses anything but a
// directory, and O_CLOEXEC keeps the descriptor from programs started later.
constexpr int directory_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

namespace {

// The path's components by the walk's rule, or its refusal.
IoResult<std::vector<std::string>> walk_components(const std::filesystem::path& path) {
  const std::string& text = path.native();
  // The system calls take C strings, which would end at the NUL and so name a different path.
  if (text.find('\0') != std::string::npos)
    return std::unexpected(IoError::fixed(IoErrorKind::invalid_input, kNulByte));
  if (!text.starts_with('/'))
    return std::unexpected(IoError::fixed(IoErrorKind::other, kDirectoryRelative));
  std::vector<std::string> parts;
  // Empty parts and "." are dropped: "/a//./b" gives "a" and "b". A search past the last slash
  // yields npos, which min turns into the end of the text.
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('/', at), text.size());
    std::string part = text.substr(at, end - at);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    at = end + 1;
  }
  // The root itself has no components and is refused here; open_root_directory is the way to open
  // it.
  if (parts.empty()) return std::unexpected(IoError::fixed(IoErrorKind::other, kDirectoryUnsafe));
  // A ".." among the ancestors would climb back out of the directory just walked.
  for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
    if (parts[k] == "..")
      return std::unexpected(IoError::fixed(IoErrorKind::other, kDirectoryUnsafe));
  }
  return parts;
}

// The result holds the root and the ancestors that exist, so a complete walk has as many
// descriptors as there are parts: for "/a/b/c" that is "/", "a" and "b". The parts must not be
// empty.
IoResult<std::vector<base::UniqueFd>> walk(const std::vector<std::string>& parts) {
  std::vector<base::UniqueFd> chain;
  base::UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return std::unexpected(IoError::last());
  chain.push_back(std::move(root));
  for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
    // O_PATH gives a descriptor to walk from without needing read permission on the ancestor.
    base::UniqueFd next(::openat(chain.back().get(), parts[k].c_str(),
                                 O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      // A missing ancestor is not an error here: the shorter chain tells the caller where the path
      // stops.
      if (errno == ENOENT) break;
      return std::unexpected(IoError::last());
    }
    chain.push_back(std::move(next));
  }
  return chain;
}

}  // namespace

IoResult<std::vector<base::UniqueFd>> open_directory_chain(const std::filesystem::path& path) {
  const auto parts = KORVEL_TRY(walk_components(path));
  return walk(parts);
}

IoResult<SafeDirectory> open_directory_safely(const std::filesystem::path& path) {
  const auto parts = KORVEL_TRY(walk_components(path));
  const auto chain = KORVEL_TRY(walk(parts));
  // A missing ancestor ended the walk: the directory cannot be there either.
  if (chain.size() < parts.size()) return std::unexpected(IoError::from_errno(ENOENT));
  // Opened relative to the parent the walk reached, so renaming an ancestor meanwhile does not
  // change which directory is searched.
  base::UniqueFd fd(::openat(chain.back().get(), parts.back().c_str(), directory_flags));
  if (!fd) return std::unexpected(IoError::last());
  struct stat info {};
  // Asks about the open descriptor, not the path, so the answer is about the very directory that
  // is returned.
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(IoError::last());
  if (!S_ISDIR(info.st_mode))
    return std::unexpected(IoError::fixed(IoErrorKind::other, kDirectoryUnsafe));
  return SafeDirectory{std::move(fd)};
}

IoResult<SafeDirectory> open_root_directory() {
  base::UniqueFd fd(::open("/", directory_flags));
  if (!fd) return std::unexpected(IoError::last());
  return SafeDirectory{std::move(fd)};
}

IoResult<SafeDirectory> open_subdirectory_safely(const SafeDirectory& parent,
                                                 std::string_view name) {
  if (name.find('\0') != std::string_view::npos)
    return std::unexpected(IoError::fixed(IoErrorKind::invalid_input, kNulByte));
  // A string_view need not end in a NUL, which openat requires.
  const std::string text(name);
  base::UniqueFd fd(::openat(parent.fd.get(), text.c_str(), directory_flags));
  if (!fd) return std::unexpected(IoError::last());
  return SafeDirectory{std::move(fd)};
}

IoResult<std::filesystem::path> directory_path(const SafeDirectory& directory) {
  // The kernel's link for the descriptor gives the directory's present path, even after a rename.
  const std::string link = "/proc/self/fd/" + std::to_string(directory.fd.get());
  std::string target(PATH_MAX, '\0');
  const ssize_t got = ::readlink(link.c_str(), target.data(), target.size());
  if (got < 0) return std::unexpected(IoError::last());
  // readlink cuts a long target without saying so; a completely filled buffer is therefore treated
  // as too long.
  if (static_cast<std::size_t>(got) >= target.size())
    return std::unexpected(IoError::from_errno(ENAMETOOLONG));
  target.resize(static_cast<std::size_t>(got));
  // A removed directory reads as its old path with " (deleted)" after it; it is not there.
  struct stat facts {};
  if (::fstat(directory.fd.get(), &facts) != 0) return std::unexpected(IoError::last());
  if (facts.st_nlink == 0 || !target.starts_with('/'))
    return std::unexpected(IoError::from_errno(ENOENT));
  return std::filesystem::path(std::move(target));
}

IoResult<void> make_private_subdir(const SafeDirectory& parent, std::string_view name) {
  // The name has to be one plain component, so that the new directory lands directly in the
  // parent.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of("/\\") != std::string_view::npos)
    return std::unexpected(IoError::fixed(IoErrorKind::other, kDirectoryNameInvalid));
  if (name.find('\0') != std::string_view::npos)
    return std::unexpected(IoError::fixed(IoErrorKind::invalid_input, kNulByte));
  const std::string text(name);
  // An existing entry of that name makes this fail with EEXIST, so success means the directory is
  // new.
  if (::mkdirat(parent.fd.get(), text.c_str(), 0700) != 0) return std::unexpected(IoError::last());
  // Syncing the parent makes the new entry itself durable. If this fails, the error is returned
  // although the directory has been created.
  while (::fsync(parent.fd.get()) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::last());
  }
  return {};
}

}  // namespace korvel::platform

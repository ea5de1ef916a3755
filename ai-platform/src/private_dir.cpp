#include "korvel/platform/private_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

namespace korvel::platform {
namespace {

constexpr int directory_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

IoResult<SafeDirectory> open_directory_safely(const std::filesystem::path& path) {
  if (!path.is_absolute())
    return std::unexpected(IoError::fixed(IoErrorKind::other, kInvalidStoragePath));
  base::UniqueFd current(::open("/", directory_flags));
  if (!current) return std::unexpected(IoError::last());
  for (const auto& part : path.relative_path()) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    base::UniqueFd next(::openat(current.get(), name.c_str(), directory_flags));
    if (!next) return std::unexpected(IoError::last());
    current = std::move(next);
  }
  return SafeDirectory{std::move(current)};
}

IoResult<SafeDirectory> open_subdirectory_safely(const SafeDirectory& parent,
                                                 std::string_view name) {
  if (name.find('\0') != std::string_view::npos)
    return std::unexpected(IoError::fixed(IoErrorKind::invalid_input, kNulByte));
  const std::string text(name);
  base::UniqueFd fd(::openat(parent.fd.get(), text.c_str(), directory_flags));
  if (!fd) return std::unexpected(IoError::last());
  return SafeDirectory{std::move(fd)};
}

IoResult<std::filesystem::path> directory_path(const SafeDirectory& directory) {
  const std::string link = "/proc/self/fd/" + std::to_string(directory.fd.get());
  std::string target(PATH_MAX, '\0');
  const ssize_t got = ::readlink(link.c_str(), target.data(), target.size());
  if (got < 0) return std::unexpected(IoError::last());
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
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of("/\\") != std::string_view::npos)
    return std::unexpected(IoError::fixed(IoErrorKind::other, kDirectoryNameInvalid));
  if (name.find('\0') != std::string_view::npos)
    return std::unexpected(IoError::fixed(IoErrorKind::invalid_input, kNulByte));
  const std::string text(name);
  if (::mkdirat(parent.fd.get(), text.c_str(), 0700) != 0) return std::unexpected(IoError::last());
  while (::fsync(parent.fd.get()) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::last());
  }
  return {};
}

}  // namespace korvel::platform

#include "korvel/platform/private_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace korvel::platform {

IoResult<SafeDirectory> open_directory_safely(const std::filesystem::path& path) {
  if (!path.is_absolute())
    return std::unexpected(IoError::fixed(IoErrorKind::other, kInvalidStoragePath));
  constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  base::UniqueFd current(::open("/", flags));
  if (!current) return std::unexpected(IoError::last());
  for (const auto& part : path.relative_path()) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    base::UniqueFd next(::openat(current.get(), name.c_str(), flags));
    if (!next) return std::unexpected(IoError::last());
    current = std::move(next);
  }
  return SafeDirectory{std::move(current)};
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

/*
 * Path and folder steps over plain system calls, reporting failures as IoResult. Parents are found
 * from the text alone, without asking the file system, and folder creation uses that to climb
 * until an ancestor can be made or already exists.
 */
#include "dir_ops.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "korvel/platform/fd_io.hpp"

namespace korvel::platform::detail {
namespace {

constexpr std::string_view kNulInPath = "path contains a NUL byte";

bool is_directory(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

IoResult<const char*> c_path(const std::filesystem::path& path) {
  const std::string& native = path.native();
  if (native.find('\0') != std::string::npos)
    return std::unexpected(IoError::fixed(IoErrorKind::invalid_input, kNulInPath));
  // Points into `path`'s own storage, so it is valid only while that path lives unchanged.
  return native.c_str();
}

// Repeated and trailing slashes are dropped: "a//b/" finds `b`, then the slash before it, and
// gives "a".
std::optional<std::string> parent_of(std::string_view path) {
  const auto last_end = path.find_last_not_of('/');
  if (last_end == std::string_view::npos) return std::nullopt;
  const auto slash = path.find_last_of('/', last_end);
  if (slash == std::string_view::npos) return std::string();
  const auto parent_end = path.find_last_not_of('/', slash);
  if (parent_end == std::string_view::npos) return std::string("/");
  return std::string(path.substr(0, parent_end + 1));
}

// Tries the deepest folder first and climbs only on ENOENT. With just /a present, /a/b/c fails,
// the recursion makes /a/b, and the second mkdir makes c.
IoResult<void> create_dirs(const std::string& path) {
  if (path.empty()) return {};
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  // Saved because the stat in is_directory may overwrite errno.
  int error = errno;
  if (error != ENOENT) {
    // EEXIST for a folder is success; another process may also have just made it.
    if (is_directory(path.c_str())) return {};
    return std::unexpected(IoError::from_errno(error));
  }
  const auto parent = parent_of(path);
  if (!parent) return std::unexpected(IoError::from_errno(error));
  if (auto made = create_dirs(*parent); !made) return made;
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  error = errno;
  if (is_directory(path.c_str())) return {};
  return std::unexpected(IoError::from_errno(error));
}

IoResult<void> chmod_retrying(const char* path, mode_t mode) {
  if (retry_interrupted([&] { return ::chmod(path, mode); }) != 0)
    return std::unexpected(IoError::last());
  return {};
}

}  // namespace korvel::platform::detail

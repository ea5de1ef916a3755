#include "korvel/updater/private_directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "korvel/base/unique_fd.hpp"

namespace korvel::updater {
namespace {

auto unsafe() {
  return base::fail("UPDATE_STORAGE_UNSAFE");
}

// Opens every existing ancestor of `path` from the root down without following a link; the
// walk stops at the first one that does not exist yet. The descriptors are held until the
// folder is made, so no ancestor can be swapped meanwhile for a link at the same name.
bool walk_ancestors(const std::filesystem::path& path, std::vector<base::UniqueFd>& held) {
  std::vector<std::string> parts;
  for (const auto& part : path.relative_path()) {
    const std::string name = part.string();
    if (name.empty()) continue;
    if (name == "." || name == "..") return false;
    parts.push_back(name);
  }
  if (parts.empty()) return false;
  parts.pop_back();
  std::string prefix = "/";
  for (const std::string& name : parts) {
    prefix += name;
    struct stat info {};
    if (::stat(prefix.c_str(), &info) != 0) return true;
    base::UniqueFd fd(::open(prefix.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return false;
    held.push_back(std::move(fd));
    prefix += '/';
  }
  return true;
}

}  // namespace

base::Result<void> ensure_private_directory(const std::filesystem::path& path) {
  if (!path.is_absolute() || path.native().find('\0') != std::string::npos) return unsafe();
  std::vector<base::UniqueFd> ancestors;
  if (!walk_ancestors(path, ancestors)) return unsafe();
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) return unsafe();
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) return base::fail("UPDATE_STORAGE_UNAVAILABLE");
  if (::stat(path.c_str(), &info) != 0 || info.st_uid != ::geteuid()) return unsafe();
  if (::chmod(path.c_str(), 0700) != 0) return unsafe();
  return {};
}

}  // namespace korvel::updater

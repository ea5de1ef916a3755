#include "korvel/updater/private_directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "korvel/base/unique_fd.hpp"
#include "korvel/platform/private_dir.hpp"

namespace korvel::updater {
namespace {

auto unsafe() {
  return base::fail("UPDATE_STORAGE_UNSAFE");
}

}  // namespace

base::Result<void> ensure_private_directory(const std::filesystem::path& path) {
  // The ancestors stay open until the folder is made and checked, so none can be swapped
  // meanwhile for a link at the same name.
  const auto ancestors = platform::open_directory_chain(path);
  if (!ancestors) return unsafe();
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) return unsafe();
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) return base::fail("UPDATE_STORAGE_UNAVAILABLE");
  // Checked and tightened through a descriptor that followed no link.
  const auto folder = platform::open_directory_safely(path);
  if (!folder) return unsafe();
  if (::fstat(folder->fd.get(), &info) != 0 || info.st_uid != ::geteuid()) return unsafe();
  if (::fchmod(folder->fd.get(), 0700) != 0) return unsafe();
  return {};
}

}  // namespace korvel::updater

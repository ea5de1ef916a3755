#include "korvel/platform/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "dir_ops.hpp"
#include "korvel/base/error.hpp"
#include "korvel/platform/fd_io.hpp"
#include "korvel/platform/files.hpp"

namespace korvel::platform {

IoResult<base::UniqueFd> acquire_instance_lock(const std::filesystem::path& directory) {
  KORVEL_TRY(create_private_dir_all(directory));
  const std::filesystem::path lock_path = directory / kInstanceLockFileName;
  const char* lock_file = KORVEL_TRY(detail::c_path(lock_path));

  // Never truncated: another holder's file, or one a previous run left, stays as it is.
  base::UniqueFd lock(
      retry_interrupted([&] { return ::open(lock_file, O_RDWR | O_CREAT | O_CLOEXEC, 0666); }));
  if (!lock) return std::unexpected(IoError::last());

  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return std::unexpected(IoError::last());
  return lock;
}

}  // namespace korvel::platform

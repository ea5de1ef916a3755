// The single-instance lock of a directory: an exclusive advisory `flock` on the file
// "instance.lock" in it, held by the returned descriptor. The caller owns the descriptor and
// keeps it for the life of the process; the lock ends when it is closed (also on a crash).
// The lock file is never written, truncated or removed.
//
// Stateless; may be called from several threads, though a second acquisition of the same
// directory fails while the first descriptor is open, in this process as in any other.
#pragma once

#include <filesystem>
#include <string_view>

#include "korvel/base/unique_fd.hpp"
#include "korvel/platform/io_error.hpp"

namespace korvel::platform {

inline constexpr std::string_view kInstanceLockFileName = "instance.lock";

// Creates the directory (and missing ancestors) if needed, sets it to mode 0700 and locks
// its "instance.lock" without waiting: a lock held elsewhere fails at once with EWOULDBLOCK.
IoResult<base::UniqueFd> acquire_instance_lock(const std::filesystem::path& directory);

}  // namespace korvel::platform

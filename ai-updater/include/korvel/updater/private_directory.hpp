// A folder private to the effective user, made ready before root writes into it: no symbolic
// link on the way to it or in its place, created when missing, owned by the effective user
// and set to mode 0700. The updater's own folders and the firewall journal's folder are made
// this way. Stateless; blocks on the file system; any thread.
#pragma once

#include <filesystem>

#include "korvel/base/error.hpp"

namespace korvel::updater {

// UPDATE_STORAGE_UNSAFE for a relative path, a ".." or "." step, a link along the existing
// part of the path or in its place, another owner or a failed mode change;
// UPDATE_STORAGE_UNAVAILABLE when the folder cannot be created. A folder it created stays
// when a later check fails.
base::Result<void> ensure_private_directory(const std::filesystem::path& path);

}  // namespace korvel::updater

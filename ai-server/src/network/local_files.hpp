// The firewall command's readers of files in folders that others can write: the server's
// data directory (writable by the service user) and the updater's state directory. Root
// must not be led elsewhere by a folder swapped for a link, so each file is reached by
// opening its folders one step at a time from the base folder without following a link, and
// read through the descriptor of that walk. Blocking; any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/base/error.hpp"
#include "korvel/base/unique_fd.hpp"

namespace korvel::server::network {

// base/relative opened read-only, reached as below: none when it or a folder on the way does
// not exist; the refusals of `read_local_file`.
base::Result<std::optional<base::UniqueFd>> open_local_file(const std::filesystem::path& base,
                                                            std::string_view relative);

// The bytes of base/relative, at most `limit` of them (the limit counts as the file's end).
// None when the file or a folder on the way does not exist. FIREWALL_PLAN_UNSAFE for a ".."
// step, or a link or non-folder on the way or at the end; FIREWALL_LOCAL_CONFIGURATION_REQUIRED
// when the file is not a regular file with one link or cannot be opened or read.
base::Result<std::optional<std::string>> read_local_file(const std::filesystem::path& base,
                                                         std::string_view relative,
                                                         std::size_t limit);

// Removes the file base/relative, reached the same way; a missing file counts as removed.
// FIREWALL_PLAN_UNSAFE as above; the system's refusal as FIREWALL_PLAN_CLEANUP_REQUIRED.
base::Result<void> remove_local_file(const std::filesystem::path& base, std::string_view relative);

}  // namespace korvel::server::network

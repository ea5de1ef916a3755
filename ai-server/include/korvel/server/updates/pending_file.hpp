// `updates/pending.json` in the data directory: the pending update as a record file, the
// literal null when nothing is pending. Blocks on the disk, takes no lock; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "korvel/base/error.hpp"
#include "korvel/server/updates/pending.hpp"

namespace korvel::server::updates {

inline constexpr std::string_view pending_update_file = "updates/pending.json";

// None when there is no file or it holds null.
base::Result<std::optional<Pending>> read_pending_update(
    const std::filesystem::path& data_directory);
base::Result<void> write_pending_update(const std::filesystem::path& data_directory,
                                        const std::optional<Pending>& pending);

}  // namespace korvel::server::updates

// `operations.json` in the data directory: the operation registry as a record file. The
// functions block on the disk and take no lock; the registry's functions hold the main lock
// around a write. Any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "korvel/base/error.hpp"
#include "korvel/server/core_state/operation.hpp"

namespace korvel::server::core_state {

inline constexpr std::string_view operations_file = "operations.json";

// None when there is no file.
base::Result<std::optional<Operations>> read_operations(
    const std::filesystem::path& data_directory);
base::Result<void> write_operations(const std::filesystem::path& data_directory,
                                    const Operations& operations);

}  // namespace korvel::server::core_state

// `settings.json` in the data directory: the server's `Settings` as a record file. The
// functions block on the disk and take no lock; callers that keep the settings in memory
// hold the main lock around a write (see `change_settings`). Any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "korvel/base/error.hpp"
#include "korvel/core/settings.hpp"

namespace korvel::server::state {

inline constexpr std::string_view settings_file = "settings.json";

base::Result<void> write_settings(const std::filesystem::path& data_directory,
                                  const core::Settings& settings);

// The stored settings (defaults when there is no file), checked and written back so the file
// always holds every key in order. A file that is present but unreadable, corrupt or out of
// range is an error and is left as it is.
base::Result<core::Settings> load_settings_or_default(const std::filesystem::path& data_directory);

}  // namespace korvel::server::state

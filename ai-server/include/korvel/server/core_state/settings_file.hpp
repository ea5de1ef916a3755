// `settings.json` in the data directory: the server's `Settings` as a record file. The
// functions block on the disk and take no lock; callers that keep the settings in memory
// hold the main lock around a write (see `change_settings`). Any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

#include "korvel/base/error.hpp"
#include "korvel/core/settings.hpp"
#include "korvel/server/catalog/records.hpp"

namespace korvel::server::core_state {

inline constexpr std::string_view settings_file = "settings.json";
// The most of the file that readers outside the server (the firewall command) take in.
inline constexpr std::size_t settings_file_limit = 1048576;

base::Result<void> write_settings(const std::filesystem::path& data_directory,
                                  const core::Settings& settings);

// The stored settings (defaults when there is no file), checked and written back so the file
// always holds every key in order. A file that is present but unreadable, corrupt or out of
// range is an error and is left as it is.
base::Result<core::Settings> load_settings_or_default(const std::filesystem::path& data_directory);

// When no default model is named and exactly one installed offer is a model, that model
// becomes the default and the revision goes up (in memory only).
base::Result<void> adopt_only_model(core::Settings& settings,
                                    const std::vector<catalog::Offer>& installed);
// The same, with the file written. `settings` changes only
// once the write has succeeded.
base::Result<void> adopt_only_model_as_default(const std::filesystem::path& data_directory,
                                               core::Settings& settings,
                                               const std::vector<catalog::Offer>& installed);

}  // namespace korvel::server::core_state

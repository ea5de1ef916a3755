// `profiles.json` in the data directory: the stored model profiles as a record file. The
// functions block on the disk and take no lock; callers that keep the profiles in memory
// hold the main lock around a write. Any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "korvel/base/error.hpp"
#include "korvel/server/targets/profile.hpp"

namespace korvel::server::targets {

inline constexpr std::string_view profiles_file = "profiles.json";

base::Result<void> write_profiles(const std::filesystem::path& data_directory,
                                  const Profiles& profiles);
// The stored profiles, none when there is no file. Nothing is written.
base::Result<Profiles> load_profiles(const std::filesystem::path& data_directory);

}  // namespace korvel::server::targets

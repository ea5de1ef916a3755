// The names in a folder, sorted: what a test expects a store to have left on disk.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace korvel::server::fixtures {

// None when the folder cannot be listed.
inline std::vector<std::string> entry_names(const std::filesystem::path& path) {
  std::vector<std::string> names;
  std::error_code error;
  for (std::filesystem::directory_iterator entry(path, error), end; !error && entry != end;
       entry.increment(error))
    names.push_back(entry->path().filename().string());
  std::ranges::sort(names);
  return names;
}

}  // namespace korvel::server::fixtures

/*
 * Picks a device name by prefix and uses up the list while doing so, so repeated calls on one
 * vector move forward through it.
 */
#include "korvel/server/engine/device_names.hpp"

#include <algorithm>

namespace korvel::server::engine {

std::optional<std::string> next_name_with_prefix(std::vector<std::string>& names,
                                                 std::string_view prefix,
                                                 const std::optional<std::string>& wanted) {
  const auto found = std::ranges::find_if(names, [&](const std::string& name) {
    return name.starts_with(prefix) && (!wanted || name == *wanted);
  });
  std::optional<std::string> chosen;
  if (found != names.end()) chosen = *found;
  // From CUDA0, Vulkan0, Vulkan1, the prefix "Vulkan" gives Vulkan0 and leaves Vulkan1; without a
  // match the list ends up empty.
  names.erase(names.begin(), found == names.end() ? found : found + 1);
  return chosen;
}

}  // namespace korvel::server::engine

// Picking a device from an engine's device listing by the prefix of its backend ("CUDA",
// "Vulkan") and, optionally, by the name a profile asks for. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::server::engine {

// Drops names from the front of `names` up to the first that starts with `prefix` (byte
// comparison) and, when `wanted` is given, equals it; gives that name (also dropped), or
// none when no name is left.
std::optional<std::string> next_name_with_prefix(std::vector<std::string>& names,
                                                 std::string_view prefix,
                                                 const std::optional<std::string>& wanted);

}  // namespace korvel::server::engine

// Resolving a path given by a caller inside a folder without ever leaving it. Blocks on the
// file system; no state; any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "korvel/base/error.hpp"

namespace korvel::server::storage {

// The canonical absolute path of `relative` inside `base`, refused ("INVALID_PATH" 400) when
// the text is not a safe relative path, when it resolves outside the base or when any step
// of it is a symbolic link; io failures (a missing target included) are storage errors.
base::Result<std::filesystem::path> resolve_inside(const std::filesystem::path& base,
                                                   std::string_view relative);

}  // namespace korvel::server::storage

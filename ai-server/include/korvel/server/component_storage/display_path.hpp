// The form in which a path is shown in an API reply: always valid UTF-8, and without the
// extended-length prefix of a Windows path, so the same folder reads the same way whichever
// program wrote it down. Pure function; any thread.
#pragma once

#include <filesystem>
#include <string>

namespace korvel::server::component_storage {

// The path's bytes as UTF-8, each ill-formed sequence replaced by U+FFFD; then a leading
// "\\?\UNC\" becomes "\\" and, failing that, a leading "\\?\" is dropped.
std::string display_path(const std::filesystem::path& path);

}  // namespace korvel::server::component_storage

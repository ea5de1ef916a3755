/*
 * Finds --version and --data-dir among the arguments by exact match and picks the data directory,
 * falling back to the environment.
 */
#include "korvel/chat/shell/command_line.hpp"

#include <algorithm>

namespace korvel::chat::shell {

bool asks_for_version(std::span<const std::string> arguments) {
  return std::ranges::find(arguments, "--version") != arguments.end();
}

std::filesystem::path choose_data_directory(std::span<const std::string> arguments,
                                            const char* xdg_data_home, const char* home) {
  const auto given = std::ranges::find(arguments, "--data-dir");
  // Given last, without a value, the option is passed over.
  if (given != arguments.end() && given + 1 != arguments.end()) return *(given + 1);
  // A relative XDG_DATA_HOME is ignored, as the XDG rules ask.
  if (xdg_data_home && std::filesystem::path(xdg_data_home).is_absolute())
    return std::filesystem::path(xdg_data_home) / kDataFolderName;
  const std::filesystem::path base =
      home ? std::filesystem::path(home) / ".local/share" : std::filesystem::path(".local/share");
  return base / kDataFolderName;
}

}  // namespace korvel::chat::shell

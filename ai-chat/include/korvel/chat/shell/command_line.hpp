// The chat program's command line: "--version" anywhere, and the first "--data-dir" that has
// a value after it; every other argument is ignored. Arguments are taken as the bytes given.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace korvel::chat::shell {

// The folder name under the user's data folder.
inline constexpr std::string_view kDataFolderName = "korvel-ai-chat";

// The arguments after the program's own path.
bool asks_for_version(std::span<const std::string> arguments);

// The data directory: the first "--data-dir" value exactly as given (a relative one stays
// relative); otherwise `xdg_data_home`/korvel-ai-chat when it is set, non-empty and absolute
// (the XDG rules ignore other values), else `home`/.local/share/korvel-ai-chat when `home` is
// set, else the relative .local/share/korvel-ai-chat. Null pointers stand for unset variables.
std::filesystem::path choose_data_directory(std::span<const std::string> arguments,
                                            const char* xdg_data_home, const char* home);

}  // namespace korvel::chat::shell

// What the build sets for the chat program: its version (the project's) and its application
// identifier (KORVEL_CHAT_APP_ID: the single-instance name on the session bus and the keyring
// service).
#pragma once

#include <string_view>

namespace korvel::chat::shell {

std::string_view program_version();
std::string_view application_id();

}  // namespace korvel::chat::shell

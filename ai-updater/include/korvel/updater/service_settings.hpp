// The addresses the build gives both the server and the updater (cmake/
// KorvelServiceSettings.cmake): where the updater's control socket lives and the base
// address of the maker's service that publishes releases. Constants of the build; any thread.
#pragma once

#include <string_view>

namespace korvel::updater {

// "/run/korvel-ai-updater/control.sock" on the installed system.
std::string_view control_socket_path();

// "https://" and a host name; empty until the maker names it.
std::string_view release_service_base_url();

}  // namespace korvel::updater

// Whether this process is the installed server started by the service manager, and the path
// of its own program. Both read the kernel's link "/proc/self/exe" (and the environment);
// any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "korvel/base/error.hpp"

namespace korvel::server::network {

// Where the package installs the server program.
inline constexpr std::string_view installed_server_program =
    "/usr/lib/korvel-ai-server/korvel-ai-server";

// The running program's path; "STORAGE_UNAVAILABLE" 500 when the link cannot be read.
base::Result<std::filesystem::path> current_executable();

// True when INVOCATION_ID is set (empty included: systemd sets it for every service) and the
// running program is `installed_server_program`, compared component by component (repeated
// separators and "." steps do not count). False when the program path cannot be read.
bool is_installed_service();

// The same decision on given facts.
bool is_installed_service(bool invocation_id_set,
                          const std::optional<std::filesystem::path>& executable);

}  // namespace korvel::server::network

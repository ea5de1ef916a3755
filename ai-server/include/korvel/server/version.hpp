// The program's version, as --version and GET /health report it. Defined in a source the
// build generates, so a version bump recompiles that one file.
#pragma once

#include <string_view>

namespace korvel::server {

std::string_view program_version();

}  // namespace korvel::server

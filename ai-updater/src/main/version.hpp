// The updater's own version, the text `--version` prints and `--verify-installed-bundle`
// expects; one generated source per linked program. Constant; any thread.
#pragma once

#include <string_view>

namespace korvel::updater {

std::string_view program_version();

}  // namespace korvel::updater

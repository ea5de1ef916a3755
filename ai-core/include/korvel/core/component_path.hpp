// The rule for relative file paths inside a component folder: a path is accepted only when
// it can be created the same way on Linux and on Windows file systems. Pure function; any
// thread.
#pragma once

#include <string_view>

namespace korvel::core {

// True when `path` ("/" between components) is 1 to 511 bytes; holds no NUL, '"', '*', ':',
// '<', '>', '?', '\' or '|' and no control character (U+0000 to U+001F, U+007F to U+009F);
// and each component is non-empty, neither "." nor "..", does not end in a space or a dot,
// and is not a reserved device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, compared in ASCII
// upper case on the part before its first dot).
bool check_path_component(std::string_view path);

}  // namespace korvel::core

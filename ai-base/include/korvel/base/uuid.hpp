// Random identifiers: version-4 UUIDs from the operating system's random source, written as
// 36 characters (8-4-4-4-12 lower-case hex digits). Any thread may call new_uuid_text.
#pragma once

#include <string>

namespace korvel::base {

// A fresh identifier. Aborts the process if the random source fails: a predictable
// identifier would be worse than stopping.
std::string new_uuid_text();

}  // namespace korvel::base

// Random identifiers: version-4 UUIDs from the operating system's random source, written as
// 36 characters (8-4-4-4-12 lower-case hex digits), and the test of a UUID's usual
// spellings. Pure functions but for the random source; any thread.
#pragma once

#include <string>
#include <string_view>

namespace korvel::base {

// A fresh identifier. Aborts the process if the random source fails: a predictable
// identifier would be worse than stopping.
std::string new_uuid_text();

// A UUID in one of its usual spellings: 32 hexadecimal digits, the 8-4-4-4-12 form, that
// form in braces or after "urn:uuid:"; digits in either case.
bool is_uuid_text(std::string_view text);

}  // namespace korvel::base

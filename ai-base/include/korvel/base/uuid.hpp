// Random identifiers: version-4 UUIDs from the operating system's random source, written as
// 36 characters (8-4-4-4-12 lower-case hex digits), and the reading of UUID text in its
// usual forms. Any thread may call them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::base {

// A fresh identifier. Aborts the process if the random source fails: a predictable
// identifier would be worse than stopping.
std::string new_uuid_text();

// The 16 bytes of a UUID given as hyphenated text (8-4-4-4-12), as 32 digits without
// hyphens, as hyphenated text in braces, or as "urn:uuid:" and hyphenated text; hex digits
// of either case ("urn:uuid:" too). None for anything else. Any version and variant.
std::optional<std::array<std::uint8_t, 16>> parse_uuid_text(std::string_view text);

// True when parse_uuid_text reads `text`.
bool is_uuid_text(std::string_view text);

}  // namespace korvel::base

// Small text rules shared across the server: owned copies of constant bytes, the check of an
// idempotency key, the comparison that ignores ASCII letter case, and the filter of engine
// finish reasons. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::server::security {

// A new buffer of exactly the input's length holding its bytes.
std::vector<std::uint8_t> copy_bytes_to_vec(std::string_view bytes);

// The text when it is present, 1 to 128 bytes long and all bytes below 0x80; else none.
std::optional<std::string> is_short_ascii(std::optional<std::string_view> text);

// True when `a` and `b` are equal after folding A-Z to a-z; every other byte must match as
// it is. Made for long texts (it compares 16 bytes at a time), but gives the same answer for
// any lengths: texts of different lengths are unequal.
bool eq_ignore_ascii_case_long(std::string_view a, std::string_view b);

// True when some element of `list` equals `text` under `eq_ignore_ascii_case_long`; the
// elements are tried in order. Bytes from 0x80 up must match exactly.
bool contains_ignore_ascii_case(std::span<const std::string> list, std::string_view text);

// The text when it is exactly "stop", "length" or "tool_calls"; else none.
std::optional<std::string> parse_finish_reason(std::optional<std::string_view> text);

}  // namespace korvel::server::security

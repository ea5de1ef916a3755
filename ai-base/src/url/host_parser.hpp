// The host parser and the percent-encode sets shared by the URL parser's files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvel::base::url_detail {

enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

// True when `byte` must be percent-encoded in `set`; every byte above 0x7E is.
bool in_encode_set(unsigned char byte, EncodeSet set);

// Appends `byte`, percent-encoded when it is in `set`.
void append_encoded(std::string& out, unsigned char byte, EncodeSet set);

// The host parser: the serialised host, or none on failure. `opaque` is true for the
// non-special schemes.
std::optional<std::string> parse_host(std::string_view input, bool opaque);

}  // namespace korvel::base::url_detail

// The application/x-www-form-urlencoded parser of the WHATWG URL standard, as used for URL
// query strings: pairs split at "&" (empty pairs skipped), name and value split at the
// first "=", "+" read as a space, valid %XX escapes decoded and invalid ones kept as they
// stand, then the bytes decoded as UTF-8 with U+FFFD for each invalid sequence. It never
// fails. Pure function: any thread may call it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel::base {

// Name and value pairs in input order, repeats kept; every text is valid UTF-8.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input);

}  // namespace korvel::base

// The web console's page paths: the navigation targets that answer with the console's one
// HTML page. Other steps use the test to recognise console navigation (cross-site checks,
// the redirect of plain HTTP to HTTPS). Pure function on fixed data; any thread may call it.
#pragma once

#include <span>
#include <string_view>

namespace korvel::server::console {

// True for exactly the 19 console page paths, compared whole and byte for byte (no prefix
// matching, no trailing slash, letter case counts). `path` is a request path without query.
bool is_console_page(std::string_view path);

// The 19 console page paths, in the order the router mounts them.
std::span<const std::string_view> console_pages();

}  // namespace korvel::server::console

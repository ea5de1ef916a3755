// The web console's files, built into the program from the console's npm build, and the
// handlers of its page and asset routes. Files are answered from the program's read-only data
// without a copy; only embedded names can be found, so no request path reaches the file
// system. Nothing here reads the disk, locks or depends on the settings: any thread may call
// every function.
#pragma once

#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "korvel/base/embedded_files.hpp"
#include "korvel/base/http/message.hpp"

namespace korvel::server::console {

// Every file of the console's build output ("index.html", "assets/..."), defined by the
// source the build generates (cmake/KorvelEmbed.cmake).
std::span<const base::EmbeddedFile> console_files();

// The content type served for a requested path, chosen by its suffix (letter case counts);
// "application/octet-stream" for an unknown one.
std::string_view content_type_of(std::string_view path);

// 200 with the content type of `path` and the bytes of the file it names, or 404 with an
// empty body and no content type when it names none (the request guard turns that into the
// JSON error body).
base::http::Response serve_embedded_file(std::string_view path);

// GET of the 19 console page paths: the console's index.html.
boost::asio::awaitable<base::http::Response> serve_console_page(base::http::Request& request);

// GET /assets/{*path}: the file "assets/" + the percent-decoded parameter `path`.
boost::asio::awaitable<base::http::Response> serve_console_asset(base::http::Request& request);

}  // namespace korvel::server::console

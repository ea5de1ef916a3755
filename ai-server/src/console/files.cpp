/*
 * Answers console requests from files embedded in the program, with the type derived from the path
 * and a 404 for a path that is not embedded. The page handler serves index.html whatever the
 * request, and the asset handler looks up the request's "path" parameter below "assets/".
 */
#include "korvel/server/console/files.hpp"

#include <string>
#include <utility>

namespace korvel::server::console {
namespace {

namespace beast_http = boost::beast::http;

}  // namespace

std::string_view content_type_of(std::string_view path) {
  return base::embedded_file_type(path);
}

base::http::Response serve_embedded_file(std::string_view path) {
  const auto file = base::find_embedded_file(console_files(), path);
  if (!file) return base::http::Response(beast_http::status::not_found);
  return base::http::Response::of_fixed(beast_http::status::ok, file->bytes, content_type_of(path));
}

// Plain functions behind the coroutines: GCC 12 may end temporaries of a `co_return`
// expression early.
namespace {

base::http::Response asset_answer(const base::http::Request& request) {
  const auto found = request.params().find("path");
  std::string path = "assets/";
  // Without the parameter the bare "assets/" is looked up, and an unknown name ends in the 404 of
  // serve_embedded_file.
  if (found != request.params().end()) path += found->second;
  return serve_embedded_file(path);
}

}  // namespace

boost::asio::awaitable<base::http::Response> serve_console_page(base::http::Request&) {
  base::http::Response answer = serve_embedded_file("index.html");
  co_return answer;
}

boost::asio::awaitable<base::http::Response> serve_console_asset(base::http::Request& request) {
  base::http::Response answer = asset_answer(request);
  co_return answer;
}

}  // namespace korvel::server::console

#include "korvel/server/console/openapi_document.hpp"

namespace korvel::server::console {
namespace {

namespace beast_http = boost::beast::http;

// A plain function behind the coroutine: GCC 12 may end temporaries of a `co_return`
// expression early.
base::http::Response document_answer() {
  const auto file = base::find_embedded_file(openapi_files(), "openapi.json");
  if (!file) return base::http::Response(beast_http::status::not_found);
  return base::http::Response::of_fixed(beast_http::status::ok, file->bytes, "application/json");
}

}  // namespace

boost::asio::awaitable<base::http::Response> serve_openapi_document(base::http::Request&) {
  base::http::Response answer = document_answer();
  co_return answer;
}

}  // namespace korvel::server::console

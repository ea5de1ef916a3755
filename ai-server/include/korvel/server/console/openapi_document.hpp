// The server's OpenAPI document, written at build time from the route table by
// korvel-ai-server-openapi and built into the program as read-only data. Immutable: any
// thread may call these.
#pragma once

#include <span>

#include <boost/asio/awaitable.hpp>

#include "korvel/base/embedded_files.hpp"
#include "korvel/base/http/message.hpp"

namespace korvel::server::console {

// The one file "openapi.json", defined by the source the build generates. The program that
// writes the document has none to serve and defines an empty set.
std::span<const base::EmbeddedFile> openapi_files();

// GET /api/v1/openapi.json: the document byte for byte as "application/json".
boost::asio::awaitable<base::http::Response> serve_openapi_document(base::http::Request& request);

}  // namespace korvel::server::console

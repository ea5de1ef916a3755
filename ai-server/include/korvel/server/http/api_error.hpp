// The error answers of the server: constructors of the common error values and the one JSON
// body every handler's error leaves the server in, plus the small JSON answer helpers the
// handlers share. Pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <string_view>

#include "korvel/base/error.hpp"
#include "korvel/base/http/message.hpp"
#include "korvel/base/json.hpp"

namespace korvel::server::http {

base::Error api_error_400(std::string_view code);
base::Error api_error_409(std::string_view code);
base::Error api_error_503(std::string_view code);
base::Error api_error_with_status(std::uint16_t status, std::string_view code);
// "STORAGE_UNAVAILABLE" 500.
base::Error storage_unavailable();

// The error's status, content-type "application/json" and
// {"error":{"code":C,"message":C,"type":T}}.
base::http::Response api_error_response(const base::Error& error);

// `status` with content-type "application/json" and the compact form of `body`.
base::http::Response json_response(boost::beast::http::status status,
                                   const base::json::JsonValue& body);
// The fallback for every path no route matches: 404 {"error":{"code":"NOT_FOUND"}}.
base::http::Response route_not_found();

// An answer or the error to render.
using ApiResult = base::Result<base::http::Response>;
inline base::http::Response render(ApiResult result) {
  return result ? std::move(*result) : api_error_response(result.error());
}

}  // namespace korvel::server::http

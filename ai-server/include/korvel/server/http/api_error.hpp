// How the server's errors and JSON answers leave it: the one JSON error body every failure is
// rendered in, the compact JSON answer, and the fallback for unknown paths. Errors themselves
// are made where they are detected, with `base::fail(code, status)`. Pure functions; any
// thread may call them.
#pragma once

#include "korvel/base/error.hpp"
#include "korvel/base/http/message.hpp"
#include "korvel/base/json.hpp"

namespace korvel::server::http {

// The error's status, content-type "application/json" and
// {"error":{"code":C,"message":C,"type":T}}.
base::http::Response api_error_response(const base::Error& error);

// `status` with content-type "application/json" and the compact form of `body`.
base::http::Response json_response(boost::beast::http::status status,
                                   const base::json::JsonValue& body);
// 200 with the compact form of `body`.
base::http::Response json_ok(const base::json::JsonValue& body);
// The fallback for every path no route matches: 404 {"error":{"code":"NOT_FOUND"}}.
base::http::Response route_not_found();

// A handler's answer, or the error to render.
using ApiResult = base::Result<base::http::Response>;
inline base::http::Response render(ApiResult result) {
  return result ? std::move(*result) : api_error_response(result.error());
}

}  // namespace korvel::server::http

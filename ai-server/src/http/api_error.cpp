/*
 * Builds the server's JSON answers: a body with a chosen status, a plain success, an error, and
 * the reply for an unknown route. Successes and chosen statuses share json_response, while errors
 * get their form from the base library.
 */
#include "korvel/server/http/api_error.hpp"

#include "korvel/base/http/error_body.hpp"

namespace korvel::server::http {

base::http::Response json_response(boost::beast::http::status status,
                                   const base::json::JsonValue& body) {
  return base::http::Response(status, base::json::write_json_compact(body), "application/json");
}

base::http::Response json_ok(const base::json::JsonValue& body) {
  return json_response(boost::beast::http::status::ok, body);
}

base::http::Response api_error_response(const base::Error& error) {
  return base::http::error_response(error);
}

base::http::Response route_not_found() {
  // The body is fixed text, so nothing from the request is echoed.
  return base::http::Response(boost::beast::http::status::not_found,
                              R"({"error":{"code":"NOT_FOUND"}})", "application/json");
}

}  // namespace korvel::server::http

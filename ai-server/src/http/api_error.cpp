#include "korvel/server/http/api_error.hpp"

namespace korvel::server::http {

namespace {

std::string_view error_type(std::uint16_t status) {
  if (status == 429) return "rate_limit_error";
  if (status >= 400 && status <= 499) return "invalid_request_error";
  return "server_error";
}

}  // namespace

base::http::Response json_response(boost::beast::http::status status,
                                   const base::json::JsonValue& body) {
  return base::http::Response(status, base::json::write_json_compact(body), "application/json");
}

base::http::Response json_ok(const base::json::JsonValue& body) {
  return json_response(boost::beast::http::status::ok, body);
}

base::http::Response api_error_response(const base::Error& error) {
  base::json::JsonValue inner = base::json::JsonValue::object();
  inner["code"] = error.code;
  inner["message"] = error.code;
  inner["type"] = error_type(error.status);
  base::json::JsonValue body = base::json::JsonValue::object();
  body["error"] = std::move(inner);
  return json_response(static_cast<boost::beast::http::status>(error.status), body);
}

base::http::Response route_not_found() {
  return base::http::Response(boost::beast::http::status::not_found,
                              R"({"error":{"code":"NOT_FOUND"}})", "application/json");
}

}  // namespace korvel::server::http

#include "korvel/server/http/api_error.hpp"

#include <string>

namespace korvel::server::http {

base::Error api_error_with_status(std::uint16_t status, std::string_view code) {
  return base::Error{std::string(code), status};
}
base::Error api_error_400(std::string_view code) {
  return api_error_with_status(400, code);
}
base::Error api_error_409(std::string_view code) {
  return api_error_with_status(409, code);
}
base::Error api_error_503(std::string_view code) {
  return api_error_with_status(503, code);
}
base::Error storage_unavailable() {
  return api_error_with_status(500, "STORAGE_UNAVAILABLE");
}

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

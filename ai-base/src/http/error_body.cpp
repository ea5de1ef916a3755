/*
 * Builds the JSON answer for an error: an "error" object with code, message and type, where the
 * message repeats the code. Status 429 is tested before the 4xx range that contains it; statuses
 * outside 400 to 499 become "server_error".
 */
#include "korvel/base/http/error_body.hpp"

#include "korvel/base/json.hpp"

namespace korvel::base::http {

namespace {

std::string_view error_type(std::uint16_t status) {
  if (status == 429) return "rate_limit_error";
  if (status >= 400 && status <= 499) return "invalid_request_error";
  return "server_error";
}

}  // namespace

Response error_response(const Error& error) {
  json::JsonValue inner = json::JsonValue::object();
  inner["code"] = error.code;
  inner["message"] = error.code;
  inner["type"] = error_type(error.status);
  json::JsonValue body = json::JsonValue::object();
  body["error"] = std::move(inner);
  return Response(static_cast<beast_http::status>(error.status), json::write_json_compact(body),
                  "application/json");
}

}  // namespace korvel::base::http

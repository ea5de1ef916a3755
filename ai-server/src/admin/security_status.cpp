#include "korvel/server/admin/security_routes.hpp"
#include "korvel/server/http/api_error.hpp"
#include "korvel/server/http/front.hpp"

namespace korvel::server::admin {

boost::asio::awaitable<base::http::Response> securityStatus(state::AppState state,
                                                            base::http::Request& request) {
  using base::json::JsonValue;
  auto caller = http::auth_extractor(request);
  if (!caller) co_return http::api_error_response(caller.error());

  JsonValue body = JsonValue::object();
  {
    // One hold, so the revision always matches the credentials shown beside it.
    auto records = state->records.lock();
    const auto& security = records->security;
    body["revision"] = security.revision;
    body["admin_password_enabled"] = security.password_hash.has_value();
    body["administrator_authenticated"] = caller->administrator;
    body["admin_username"] = caller->administrator && security.admin_username
                                 ? JsonValue(*security.admin_username)
                                 : JsonValue(nullptr);
    body["require_client_keys"] = records->settings.require_client_keys;
  }
  co_return http::json_response(boost::beast::http::status::ok, body);
}

}  // namespace korvel::server::admin

/*
 * Reports the state of the admin login and of client keys, showing the administrator's name only
 * to an authenticated administrator.
 */
#include "korvel/server/admin/security_routes.hpp"

namespace korvel::server::admin {

base::Result<base::json::JsonValue> securityStatus(const AdminCall& call) {
  using base::json::JsonValue;
  const http::Auth& caller = call.caller;
  JsonValue body = JsonValue::object();
  // One hold, so the revision always matches the credentials shown beside it.
  auto records = call.parts->records.lock();
  const auto& security = records->security;
  body["revision"] = security.revision;
  body["admin_password_enabled"] = security.password_hash.has_value();
  body["administrator_authenticated"] = caller.administrator;
  // Null means either that the caller is no administrator or that no name is set;
  // "administrator_authenticated" tells the two apart.
  body["admin_username"] = caller.administrator && security.admin_username
                               ? JsonValue(*security.admin_username)
                               : JsonValue(nullptr);
  body["require_client_keys"] = records->settings.require_client_keys;
  return body;
}

}  // namespace korvel::server::admin

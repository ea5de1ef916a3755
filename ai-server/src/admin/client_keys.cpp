#include "korvel/server/admin/client_keys.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "korvel/base/uuid.hpp"
#include "korvel/server/http/api_error.hpp"
#include "korvel/server/http/front.hpp"
#include "korvel/server/http/json_body.hpp"
#include "korvel/server/security/bodies.hpp"
#include "korvel/server/security/tokens.hpp"
#include "korvel/server/security/user_name.hpp"
#include "korvel/server/storage/store.hpp"

namespace korvel::server::admin {
namespace {

using base::json::JsonValue;
namespace beast_http = boost::beast::http;

// "public" is a caller scope only; a key cannot hold it.
constexpr std::array<std::string_view, 5> kKeyScopes = {"read", "admin", "download", "inference",
                                                        "configure"};

bool valid_new_client(const security::NewClient& body) {
  if (security::trim_unicode_white_space(body.name).empty()) return false;
  if (body.name.size() > kMaxClientNameBytes) return false;
  if (body.scopes.empty() || body.scopes.size() > kMaxClientScopes) return false;
  return std::ranges::all_of(body.scopes, [](const std::string& scope) {
    return std::ranges::find(kKeyScopes, scope) != kKeyScopes.end();
  });
}

base::Result<void> authorize_admin(const http::Auth& caller, const state::AppState& state) {
  return http::authorize_scope(caller, state, "admin");
}

// Held from the limit check through the write to the swap, so concurrent creations cannot
// pass the limit and the file always matches memory. Plain functions: the main lock never
// lives in a coroutine frame.
base::http::Response add_client(const state::AppState& state, security::NewClient body) {
  auto records = state->records.lock();
  if (records->security.clients.size() >= kMaxClientKeys) {
    return http::api_error_response(http::api_error_409("CLIENT_LIMIT"));
  }
  security::Security changed = records->security;
  std::string id = base::new_uuid_text();
  // A repeated random id is next to impossible, but would silently replace another key.
  while (changed.clients.contains(id))
    id = base::new_uuid_text();
  std::string key = security::random_token();
  security::ClientKey record;
  record.id = id;
  record.name = std::move(body.name);
  record.hash = security::sha256_hex(key);
  record.scopes = std::move(body.scopes);
  record.created_at = base::unix_now(state->clock);
  changed.clients.emplace(id, std::move(record));

  if (auto written =
          storage::store_write_security(state.data_directory(), storage::security_file, changed);
      !written) {
    return http::api_error_response(written.error());
  }
  records->security = std::move(changed);

  JsonValue answer = JsonValue::object();
  answer["id"] = std::move(id);
  answer["key"] = std::move(key);
  return http::json_response(beast_http::status::ok, answer);
}

base::http::Response revoke_client(const state::AppState& state, const std::string& id) {
  auto records = state->records.lock();
  security::Security changed = records->security;
  const auto found = changed.clients.find(id);
  if (found == changed.clients.end()) {
    return http::api_error_response(http::api_error_400("UNKNOWN_CLIENT"));
  }
  found->second.revoked = true;
  if (auto written =
          storage::store_write_security(state.data_directory(), storage::security_file, changed);
      !written) {
    return http::api_error_response(written.error());
  }
  records->security = std::move(changed);

  JsonValue answer = JsonValue::object();
  answer["revoked"] = true;
  return http::json_response(beast_http::status::ok, answer);
}

}  // namespace

JsonValue collect_client_key_values(const std::map<std::string, security::ClientKey>& clients) {
  JsonValue list = JsonValue::array();
  for (const auto& [id, key] : clients) {
    JsonValue entry = JsonValue::object();
    entry["id"] = key.id;
    entry["name"] = key.name;
    entry["scopes"] = key.scopes;
    entry["created_at"] = key.created_at;
    entry["revoked"] = key.revoked;
    entry["preferred_model"] =
        key.preferred_model ? JsonValue(*key.preferred_model) : JsonValue(nullptr);
    list.push_back(std::move(entry));
  }
  return list;
}

boost::asio::awaitable<base::http::Response> clients(state::AppState state,
                                                     base::http::Request& request) {
  auto caller = http::auth_extractor(request);
  if (!caller) co_return http::api_error_response(caller.error());
  if (auto allowed = authorize_admin(*caller, state); !allowed) {
    co_return http::api_error_response(allowed.error());
  }
  JsonValue body = JsonValue::object();
  {
    auto records = state->records.lock();
    body["data"] = collect_client_key_values(records->security.clients);
  }
  co_return http::json_response(beast_http::status::ok, body);
}

boost::asio::awaitable<base::http::Response> createClient(state::AppState state,
                                                          base::http::Request& request) {
  auto caller = http::auth_extractor(request);
  if (!caller) co_return http::api_error_response(caller.error());
  // The body is read before the caller's rights are looked at: a malformed body is refused
  // the same way whoever sends it.
  auto body = co_await http::read_json_body<security::NewClient>(request);
  if (!body) co_return http::api_error_response(body.error());
  if (auto allowed = authorize_admin(*caller, state); !allowed) {
    co_return http::api_error_response(allowed.error());
  }
  if (!valid_new_client(*body)) {
    co_return http::api_error_response(http::api_error_400("INVALID_CLIENT"));
  }

  co_return add_client(state, std::move(*body));
}

boost::asio::awaitable<base::http::Response> revokeClient(state::AppState state,
                                                          base::http::Request& request) {
  auto caller = http::auth_extractor(request);
  if (!caller) co_return http::api_error_response(caller.error());
  if (auto allowed = authorize_admin(*caller, state); !allowed) {
    co_return http::api_error_response(allowed.error());
  }
  const auto param = request.params().find("id");
  const std::string id = param == request.params().end() ? std::string() : param->second;

  co_return revoke_client(state, id);
}

}  // namespace korvel::server::admin

/*
 * Lists, creates and revokes the keys that clients authenticate with. Creating and revoking each
 * pass a function to change_security, which applies it to a copy of the security records; an error
 * from that function ends the request with that error. The key itself exists in clear only in the
 * answer to its creation, since the records take just its SHA-256. Revoking marks a key and keeps
 * its record.
 */
#include "korvel/server/admin/client_keys.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "korvel/base/unicode_text.hpp"
#include "korvel/base/uuid.hpp"
#include "korvel/server/core_state/security_change.hpp"
#include "korvel/server/security/tokens.hpp"

namespace korvel::server::admin {
namespace {

using base::json::JsonValue;

// "public" is a caller scope only; a key cannot hold it.
constexpr std::array<std::string_view, 5> kKeyScopes = {"read", "admin", "download", "inference",
                                                        "configure"};

// Trimming serves only to refuse a name of nothing but white space; an accepted name is stored as
// sent, outer spaces included. The name's limit counts bytes, so a name with accented letters
// reaches it with fewer characters. At least one scope is required.
bool valid_new_client(const security::NewClient& body) {
  if (base::trim_unicode_white_space(body.name).empty()) return false;
  if (body.name.size() > kMaxClientNameBytes) return false;
  if (body.scopes.empty() || body.scopes.size() > kMaxClientScopes) return false;
  return std::ranges::all_of(body.scopes, [](const std::string& scope) {
    return std::ranges::find(kKeyScopes, scope) != kKeyScopes.end();
  });
}

// One {id, name, scopes, created_at, revoked, preferred_model} per key, in id order.
JsonValue client_key_values(const std::map<std::string, security::ClientKey>& clients) {
  JsonValue list = JsonValue::array();
  for (const auto& [id, key] : clients) {
    JsonValue entry = JsonValue::object();
    entry["id"] = key.id;
    entry["name"] = key.name;
    entry["scopes"] = key.scopes;
    entry["created_at"] = key.created_at;
    entry["revoked"] = key.revoked;
    // The member is present even without a preference, as null. The key's hash is deliberately
    // absent from the entry.
    entry["preferred_model"] =
        key.preferred_model ? JsonValue(*key.preferred_model) : JsonValue(nullptr);
    list.push_back(std::move(entry));
  }
  return list;
}

}  // namespace

base::Result<JsonValue> clients(const AdminCall& call) {
  JsonValue body = JsonValue::object();
  // Held until the list is complete, because the entries are read straight from the live map.
  auto records = call.parts->records.lock();
  body["data"] = client_key_values(records->security.clients);
  return body;
}

boost::asio::awaitable<base::Result<JsonValue>> createClient(const AdminCall& call,
                                                             security::NewClient body) {
  if (!valid_new_client(body)) co_return base::fail("INVALID_CLIENT", 400);
  std::string id;
  const std::string key = security::random_token();
  const std::uint64_t now = base::unix_now(call.parts->clock);
  // The limit is checked on the record the key joins, so concurrent creations cannot pass it.
  auto add = [&](security::Security& copy) -> base::Result<void> {
    // Revoked keys count too, as their records stay in the map; revoking one does not make room
    // for another.
    if (copy.clients.size() >= kMaxClientKeys) return base::fail("CLIENT_LIMIT", 409);
    // A repeated random id is next to impossible, but would silently replace another key.
    do {
      id = base::new_uuid_text();
    } while (copy.clients.contains(id));
    security::ClientKey record;
    record.id = id;
    // Name and scopes are moved out of `body`, so `add` can do its work only once per request.
    record.name = std::move(body.name);
    record.hash = security::sha256_hex(key);
    record.scopes = std::move(body.scopes);
    record.created_at = now;
    copy.clients.emplace(id, std::move(record));
    return {};
  };
  KORVEL_CO_CHECK(co_await core_state::change_security(call.parts->records, add));
  JsonValue answer = JsonValue::object();
  answer["id"] = std::move(id);
  // The one time the key is given out: it cannot be recovered later from the stored hash.
  answer["key"] = key;
  co_return answer;
}

boost::asio::awaitable<base::Result<JsonValue>> revokeClient(const AdminCall& call) {
  const std::string& id = call.param("id");
  auto revoke = [&](security::Security& copy) -> base::Result<void> {
    const auto found = copy.clients.find(id);
    if (found == copy.clients.end()) return base::fail("UNKNOWN_CLIENT", 400);
    // Revoking a key twice succeeds both times; only an id with no record is refused.
    found->second.revoked = true;
    return {};
  };
  KORVEL_CO_CHECK(co_await core_state::change_security(call.parts->records, revoke));
  JsonValue answer = JsonValue::object();
  answer["revoked"] = true;
  co_return answer;
}

}  // namespace korvel::server::admin

// The server's access-control record, `security.json`: the administrator's user name and
// password hash, the server secret and the client keys, a table keyed by client id. Both
// records are open (unknown keys are skipped and not written back); the reader checks types
// and presence only (an entry's `id` is not compared with its key). The record
// holds secrets (`password_hash`, `secret`, each key's `hash`): a refused document reports
// a failure kind and position only, and there is deliberately no function that prints a
// record. Plain value: copies are independent; the functions are pure and may run on any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "korvel/base/json.hpp"
#include "korvel/base/unique_fd.hpp"

namespace korvel::server::security {

struct ClientKey {
  std::string id;
  std::string name;
  std::string hash;  // SHA-256 of the key text; the key itself is never stored
  std::vector<std::string> scopes;
  std::uint64_t created_at = 0;
  bool revoked = false;
  std::optional<std::string> preferred_model;

  friend bool operator==(const ClientKey&, const ClientKey&) = default;
};

struct Security {
  std::uint64_t revision = 0;
  std::optional<std::string> admin_username;
  std::optional<std::string> password_hash;
  std::string secret;
  // Keyed by client id, written in byte order of the id; a repeated id in the file keeps
  // its later entry.
  std::map<std::string, ClientKey> clients;

  friend bool operator==(const Security&, const Security&) = default;
};

// `security.json` held in memory.
base::json::JsonResult<Security> parse_security_json(std::string_view bytes);
// `security.json` from an open file, reading at most `limit` bytes; closes the file.
base::json::JsonResult<Security> read_security_json(base::UniqueFd fd, std::size_t limit);
// The file's pretty form: every key in table order, null for an absent optional value,
// the client table as an object (`{}` when empty).
std::string serialize_security(const Security& security);

}  // namespace korvel::server::security

template <>
struct korvel::base::json::Record<korvel::server::security::ClientKey> {
  using K = korvel::server::security::ClientKey;
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr auto fields = std::make_tuple(
      required("id", &K::id), required("name", &K::name), required("hash", &K::hash),
      required("scopes", &K::scopes), required("created_at", &K::created_at),
      required("revoked", &K::revoked), optional("preferred_model", &K::preferred_model));
};

template <>
struct korvel::base::json::Record<korvel::server::security::Security> {
  using S = korvel::server::security::Security;
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr auto fields = std::make_tuple(
      required("revision", &S::revision), optional("admin_username", &S::admin_username),
      optional("password_hash", &S::password_hash), required("secret", &S::secret),
      required("clients", &S::clients));
};

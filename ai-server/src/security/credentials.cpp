/*
 * Sets and checks the admin login in a Security record, and finds client keys by their hash. The
 * functions work on the record they are given and neither lock nor store it. The stored name and
 * password hash are set together and cleared together, and a login needs both.
 */
#include "korvel/server/security/credentials.hpp"

#include <algorithm>
#include <string>

#include "korvel/base/crypto/constant_time.hpp"
#include "korvel/base/unicode_text.hpp"
#include "korvel/server/security/password_hash.hpp"
#include "korvel/server/security/user_name.hpp"

namespace korvel::server::security {

// Each check comes before the first write, so a failed call leaves the record as it was. A
// successful one raises `revision` by one, even if the values are the same.
base::Result<void> set_admin_credentials(Security& security, bool enabled,
                                         std::optional<std::string_view> username,
                                         std::optional<std::string_view> password) {
  if (!enabled) {
    if (username || password) return base::fail("INVALID_ADMIN_ACCESS", 400);
    security.admin_username.reset();
    security.password_hash.reset();
    ++security.revision;
    return {};
  }

  const std::string_view name =
      base::trim_unicode_white_space(username.value_or(std::string_view()));
  if (!is_valid_admin_username(name)) return base::fail("INVALID_USERNAME", 400);

  std::string hash;
  if (password) {
    // The upper limit counts bytes and the lower one Unicode scalar values: "é" in UTF-8 is two
    // bytes but one scalar.
    if (password->size() > kMaxPasswordBytes ||
        base::count_scalar_values(*password) < kMinPasswordScalars) {
      return base::fail("INVALID_PASSWORD", 400);
    }
    auto made = hash_password(*password);
    if (!made) return std::unexpected(std::move(made).error());
    hash = std::move(*made);
  } else {
    // Without a new password the call only renames the admin and keeps the hash, which needs a
    // complete login already on record.
    if (!security.admin_username || !security.password_hash) {
      return base::fail("INVALID_PASSWORD", 400);
    }
    hash = *security.password_hash;
  }

  security.admin_username = std::string(name);
  security.password_hash = std::move(hash);
  ++security.revision;
  return {};
}

// Both halves are worked out before they are combined, so a wrong name does not skip the password
// hash. With admin access disabled both fields are empty and the result is false.
bool verify_admin_login(const Security& security, std::string_view username,
                        std::string_view password) {
  bool password_ok = false;
  if (password.size() <= kMaxPasswordBytes && security.password_hash) {
    password_ok = verify_password_hash(*security.password_hash, password);
  }
  bool name_ok = false;
  if (username.size() <= kMaxLoginUsernameBytes && security.admin_username) {
    name_ok = base::crypto::constant_time_eq(base::trim_unicode_white_space(username),
                                             *security.admin_username);
  }
  return password_ok && name_ok;
}

const ClientKey* find_client_by_hash(const Security& security, std::string_view digest) {
  // Walks the whole table so the time taken does not tell which entry matched.
  const ClientKey* found = nullptr;
  for (const auto& [id, key] : security.clients) {
    const bool match = base::crypto::constant_time_eq(key.hash, digest);
    // A revoked key never counts as found, even when its hash matches. The pointer refers into
    // `security.clients` and is valid only while that entry exists.
    if (match && !key.revoked && found == nullptr) found = &key;
  }
  return found;
}

bool scopes_contain_admin(const std::vector<std::string>& scopes) {
  return std::ranges::find(scopes, "admin") != scopes.end();
}

}  // namespace korvel::server::security

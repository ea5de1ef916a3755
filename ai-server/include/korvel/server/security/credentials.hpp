// The administrator credentials and client-key lookups on the `Security` record.
//
// `set_admin_credentials` turns password protection on, renames the administrator, changes
// the password or turns protection off; `verify_admin_login` checks a login. Both do one
// Argon2id computation when a password is involved, so callers copy the record under the
// main lock, release it, run these on the blocking pool with a login permit, and compare
// `revision` again before storing a result. The functions hold no locks and touch only their
// arguments; any thread. Passwords never appear in results or errors.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/base/error.hpp"
#include "korvel/server/security/records.hpp"

namespace korvel::server::security {

// Longest password (bytes) and longest login user name (bytes) looked at; longer input is
// refused before any hashing.
inline constexpr std::size_t kMaxPasswordBytes = 1024;
inline constexpr std::size_t kMaxLoginUsernameBytes = 1024;
inline constexpr std::size_t kMinPasswordScalars = 8;

// Enabling (`enabled` true): the trimmed `username` must pass `is_valid_admin_username`
// ("INVALID_USERNAME" 400). A given password must be 8 or more scalar values and at most
// 1024 bytes ("INVALID_PASSWORD" 400) and is hashed ("STORAGE_UNAVAILABLE" 500 when hashing
// fails); without one the stored hash is kept, which needs a record that already has a user
// name and a hash ("INVALID_PASSWORD" 400 otherwise).
// Disabling (`enabled` false): `username` and `password` must both be absent
// ("INVALID_ADMIN_ACCESS" 400); both credential members become null.
// Success raises `revision` by 1; a refusal leaves the record as it was.
base::Result<void> set_admin_credentials(Security& security, bool enabled,
                                         std::optional<std::string_view> username,
                                         std::optional<std::string_view> password);

// True only for the configured administrator with the right password. The password is
// verified first, and even when the name is wrong; the name is trimmed like a stored one and
// compared without an early exit. Every failure (no hash, unparsable hash, input over 1024
// bytes, wrong name or password) is a plain false.
bool verify_admin_login(const Security& security, std::string_view username,
                        std::string_view password);

// The first client (in ascending id order) that is not revoked and whose `hash` equals
// `digest` (compared without an early exit), or null. The pointer is into `security`.
const ClientKey* find_client_by_hash(const Security& security, std::string_view digest);

// True when one of `scopes` is exactly "admin".
bool scopes_contain_admin(const std::vector<std::string>& scopes);

}  // namespace korvel::server::security

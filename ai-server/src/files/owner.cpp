/*
 * Settles which owner name a file request acts under: the caller's own identity, once it is shown
 * to be a client key with file rights. The caller's login data is checked first, then the key's
 * record in the snapshot, so a revoked or narrowed key fails even if the caller still carries
 * older scopes.
 */
#include "korvel/server/files/owner.hpp"

#include <algorithm>

namespace korvel::server::files {
namespace {

bool grants_files(const std::vector<std::string>& scopes) {
  return std::ranges::any_of(
      scopes, [](const std::string& scope) { return scope == "admin" || scope == "inference"; });
}

}  // namespace

base::Result<std::string> require_file_owner(const core_state::Snapshot& records,
                                             const http::Auth& caller) {
  constexpr std::string_view prefix = "key:";
  if (!caller.authenticated || caller.identity.size() <= prefix.size() ||
      !caller.identity.starts_with(prefix)) {
    return base::fail("FILE_CLIENT_KEY_REQUIRED", 401);
  }
  // An administrator skips only this check; the key's own record must still grant files.
  if (!caller.administrator && !grants_files(caller.scopes))
    return base::fail("FILE_CLIENT_KEY_REQUIRED", 401);
  const std::string_view id = std::string_view(caller.identity).substr(prefix.size());
  const auto& clients = records.security.clients;
  const auto key = clients.find(std::string(id));
  if (key == clients.end() || key->second.revoked || !grants_files(key->second.scopes))
    return base::fail("FILE_CLIENT_KEY_REQUIRED", 401);
  return caller.identity;
}

}  // namespace korvel::server::files

// Who may own stored files: a live client key with the scope "inference" or "admin", looked up
// again in the security records on every call, so a key revoked or stripped of its scopes
// since its request was authenticated no longer reaches its files. Reads the front's snapshot
// of the security record; any thread.
#pragma once

#include <string>

#include "korvel/base/error.hpp"
#include "korvel/server/http/auth.hpp"
#include "korvel/server/core_state/core_state.hpp"

namespace korvel::server::files {

// The caller's whole identity ("key:" and the client key id), or "FILE_CLIENT_KEY_REQUIRED"
// 401 for an administrator session, an anonymous caller, or a key that is not stored, is
// revoked or lacks both scopes.
base::Result<std::string> require_file_owner(const core_state::Snapshot& records,
                                             const http::Auth& caller);

}  // namespace korvel::server::files

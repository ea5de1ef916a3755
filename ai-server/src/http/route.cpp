/*
 * Gives handlers their path parameters and checks the scope a route asks for.
 */
#include "korvel/server/http/route.hpp"

namespace korvel::server::http {

// A missing name yields a static empty string, so the returned reference stays valid; callers
// cannot tell it from an empty value.
const std::string& path_param(const base::http::Request& request, std::string_view name) {
  static const std::string none;
  const auto found = request.params().find(name);
  return found == request.params().end() ? none : found->second;
}

namespace detail {

base::Result<void> check_route_scope(const Auth& caller, const core_state::Snapshot& records,
                                     RouteScope access) {
  // A route without a scope admits any caller.
  if (!access.scope) return {};
  return authorize_scope(caller, records, *access.scope);
}

}  // namespace detail
}  // namespace korvel::server::http

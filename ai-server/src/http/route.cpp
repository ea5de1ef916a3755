#include "korvel/server/http/route.hpp"

namespace korvel::server::http {

const std::string& RouteCall::param(std::string_view name) const {
  static const std::string none;
  const auto found = request.params().find(name);
  return found == request.params().end() ? none : found->second;
}

namespace detail {

base::Result<void> check_route_scope(const RouteCall& call, RouteScope access) {
  if (!access.scope) return {};
  return authorize_scope(call.caller, *call.state->records.snapshot(), *access.scope);
}

}  // namespace detail
}  // namespace korvel::server::http

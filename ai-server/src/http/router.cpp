/*
 * Builds the server's handler as three nested layers: security_headers outside, request_guard
 * within it and the route table at the core. A request travels inwards through them and its
 * response travels back out. A refusal by the guard therefore never reaches a route, yet still
 * receives the security headers.
 */
#include "korvel/base/http/router.hpp"

#include "korvel/server/admin/capabilities.hpp"
#include "korvel/server/admin/client_keys.hpp"
#include "korvel/server/admin/health_status.hpp"
#include "korvel/server/admin/security_routes.hpp"
#include "korvel/server/admin/settings.hpp"
#include "korvel/server/http/api_error.hpp"
#include "korvel/server/http/front.hpp"

namespace korvel::server::http {
namespace {

namespace beast_http = boost::beast::http;
using base::http::Request;
using base::http::Response;

// The guard runs before the routes are looked up, so an unknown path sent with a host that is not
// allowed gets INVALID_HOST instead of this answer.
boost::asio::awaitable<Response> fallback(Request&) {
  co_return route_not_found();
}

// The router sets the status and `allow`; the guard turns this plain answer into the JSON
// error body.
Response method_not_allowed() {
  // The type matters: the guard passes on a 4xx answer marked application/json as it is, and would
  // then not replace this body.
  return Response(beast_http::status::method_not_allowed, "Method Not Allowed", "text/plain");
}

void add(base::http::Router& router, beast_http::verb method, std::string_view pattern,
         base::http::Handler handler) {
  // The table is fixed; a refusal here is a programming error caught by the tests.
  auto added = router.add(method, pattern, std::move(handler));
  // Unlike an assert, this also stops builds made with NDEBUG, so a refused route cannot go
  // missing unnoticed.
  if (!added) std::abort();
}

}  // namespace

base::http::Handler build_router(state::AppState state) {
  auto router = std::make_shared<base::http::Router>(&fallback, &method_not_allowed);
  add(*router, beast_http::verb::get, "/health", &admin::health);
  add(*router, beast_http::verb::get, "/api/v1/status",
      [state](Request& request) { return admin::status(state, request); });
  // Administrator login and the security status.
  add(*router, beast_http::verb::get, "/api/v1/security",
      [state](Request& request) { return admin::securityStatus(state, request); });
  // The guard exempts login and logout from the maintenance refusal, matching these exact paths;
  // renaming a route here without changing the guard would lose the exemption.
  add(*router, beast_http::verb::post, "/api/v1/security/login",
      [state](Request& request) { return admin::login(state, request); });
  add(*router, beast_http::verb::post, "/api/v1/security/logout",
      [state](Request& request) { return admin::logout(state, request); });
  add(*router, beast_http::verb::put, "/api/v1/security/password",
      [state](Request& request) { return admin::setPassword(state, request); });
  // Client keys and the capabilities document.
  add(*router, beast_http::verb::get, "/api/v1/clients",
      [state](Request& request) { return admin::clients(state, request); });
  add(*router, beast_http::verb::post, "/api/v1/clients",
      [state](Request& request) { return admin::createClient(state, request); });
  // The guard expects application/json on this DELETE too, since it waives the media type only for
  // a single file under /v1/files/.
  add(*router, beast_http::verb::delete_, "/api/v1/clients/{id}",
      [state](Request& request) { return admin::revokeClient(state, request); });
  add(*router, beast_http::verb::get, "/api/v1/capabilities",
      [state](Request& request) { return admin::capabilities(state, request); });
  // Settings.
  add(*router, beast_http::verb::get, "/api/v1/settings",
      [state](Request& request) { return admin::settings(state, request); });
  add(*router, beast_http::verb::put, "/api/v1/settings",
      [state](Request& request) { return admin::saveSettings(state, request); });

  base::http::Handler app = base::http::router_handler(std::move(router));
  // The guard takes a copy of the state because the next line still needs it and moves it away as
  // the last use.
  app = request_guard(state, std::move(app));
  return security_headers(std::move(state), std::move(app));
}

}  // namespace korvel::server::http

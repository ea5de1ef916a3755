/*
 * Answers a request for the backends report of one id, optionally shaped by the engine in the
 * query.
 */
#include "korvel/server/admin/model_backends.hpp"

#include "korvel/server/engine/backends_report.hpp"
#include "korvel/server/engine/model_queries.hpp"

namespace korvel::server::admin {

boost::asio::awaitable<base::Result<base::json::JsonValue>> backendAvailability(
    const AdminCall& call) {
  // Parsed before the scope is checked, so a malformed query gives 400 even to a caller without
  // the read scope.
  auto query = engine::parse_backends_query(call.request.query());
  if (!query) co_return base::fail("INVALID_REQUEST", 400);
  KORVEL_CO_TRY(http::authorize_scope(call.caller, call.records, "read"));
  co_return co_await engine::backends_report(call.parts->engines, call.parts->records,
                                             call.param("id"), query->engine);
}

}  // namespace korvel::server::admin

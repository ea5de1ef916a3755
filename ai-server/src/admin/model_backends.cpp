#include "korvel/server/admin/model_backends.hpp"

#include "korvel/server/engine/backends_report.hpp"
#include "korvel/server/engine/model_queries.hpp"

namespace korvel::server::admin {

boost::asio::awaitable<base::Result<base::json::JsonValue>> modelBackends(
    const http::RouteCall& call) {
  auto query = engine::parse_backends_query(call.request.query());
  if (!query) co_return base::fail("INVALID_REQUEST", 400);
  co_return co_await engine::backends_report(call.state->engines, call.state->records, call.caller,
                                             call.param("id"), query->engine);
}

}  // namespace korvel::server::admin

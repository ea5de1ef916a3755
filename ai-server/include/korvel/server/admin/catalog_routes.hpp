// What the maker's catalog service offers this server (scope "read" for both):
// GET /api/v1/catalog (`catalog`) answers {"catalog", "platform": "linux", "architecture":
// "x86_64"} from the kept catalog, fetching one only while none is kept; POST
// /api/v1/catalog/refresh (`refreshCatalog`) always fetches and answers {"catalog"}. A
// failed fetch answers its error and leaves the kept catalog as it was. The GET answers the
// text kept with the catalog, shared by every answer. Route handlers; any number may run at
// once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "korvel/base/http/message.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/admin/route_call.hpp"

namespace korvel::server::admin {

boost::asio::awaitable<base::Result<base::http::Response>> catalog(const AdminCall& call);
boost::asio::awaitable<base::Result<base::json::JsonValue>> refreshCatalog(const AdminCall& call);

}  // namespace korvel::server::admin

// The server's whole HTTP application: the route table with its fallback under the request
// guard and the security headers. One is built for every listener; all are alike and share
// the state they are given. The same table describes its API operations for the OpenAPI
// document, so the document cannot drift from what the router mounts.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include <boost/beast/http/verb.hpp>

#include "korvel/base/http/message.hpp"
#include "korvel/base/json/record_schema.hpp"
#include "korvel/server/state/app_state.hpp"

namespace korvel::server::startup {

base::http::Handler build_router(state::AppState state);

// One API operation as the router mounts it.
struct ApiOperation {
  boost::beast::http::verb method;
  std::string_view path;
  std::string_view operation_id;
  // The scope the document publishes ("public" when nothing is checked); a few routes check
  // another one than they publish.
  std::string_view published_scope;
  // The schema of the JSON body the route reads, when it reads one through its record.
  std::optional<base::json::JsonValue> request_body;
};

// Every API operation of the router (the document's operations; not the document itself,
// the console's routes or the fallback), in mount order. Body schemas are made in `schemas`,
// under the names given to their records there beforehand.
std::vector<ApiOperation> api_operations(base::json::SchemaSet& schemas);

}  // namespace korvel::server::startup

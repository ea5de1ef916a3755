// The files routes: POST /v1/files (upload), GET and DELETE /v1/files/{id}. Each checks its
// caller itself with `require_file_owner`: only a live client key owns files, whatever the
// settings say. The upload streams its multipart body to disk as it arrives, within 120
// seconds, at most 4 at a time; a failed or cut-off upload leaves nothing behind.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "korvel/base/error.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/http/route.hpp"

namespace korvel::server::files {

boost::asio::awaitable<base::Result<base::json::JsonValue>> post_files(const http::RouteCall& call);
base::Result<base::json::JsonValue> get_file(const http::RouteCall& call);
boost::asio::awaitable<base::Result<base::json::JsonValue>> delete_file(
    const http::RouteCall& call);

}  // namespace korvel::server::files

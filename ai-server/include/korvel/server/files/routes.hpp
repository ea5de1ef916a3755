// The files routes: POST /v1/files (upload), GET and DELETE /v1/files/{id}. Each checks its
// caller itself with `require_file_owner`: only a live client key owns files, whatever the
// settings say. The upload streams its multipart body to disk as it arrives, within 120
// seconds, at most 4 at a time; a failed or cut-off upload leaves nothing behind. A body that
// fails on its way keeps the HTTP layer's code (BODY_TOO_LARGE 413 past the limit,
// INVALID_REQUEST 400 cut off); a stalled one is answered FILE_UPLOAD_TIMEOUT 408 before its
// connection closes.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include "korvel/base/error.hpp"
#include "korvel/base/json.hpp"

#include "korvel/server/core_state/core_state.hpp"
#include "korvel/server/files/store.hpp"
#include "korvel/server/http/route.hpp"

namespace korvel::server::files {

// What a files route works on: the user file store (which keeps the server's parts alive)
// and the records, read again where an upload outlasts the caller's key.
struct FileRoutes {
  std::shared_ptr<FileStore> store;
  const core_state::CoreLock& core;
};
using FilesCall = http::RouteCall<FileRoutes>;

boost::asio::awaitable<base::Result<base::json::JsonValue>> createOpenAIFile(const FilesCall& call);
base::Result<base::json::JsonValue> retrieveOpenAIFile(const FilesCall& call);
boost::asio::awaitable<base::Result<base::json::JsonValue>> deleteOpenAIFile(const FilesCall& call);

}  // namespace korvel::server::files

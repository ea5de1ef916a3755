// The server's folders for an administrator's browser, which cannot see the server's disks:
// POST /api/v1/component-storage/folders (`serverFolders`, scope "admin": the volumes and one
// folder's sub-folders, parent and ancestors) and POST
// /api/v1/component-storage/folders/create (`createServerFolder`, "admin": one new folder
// inside a folder; the storage setting stays as it is).
//
// Both run their file-system work on the blocking pool under the 4 shared
// `server_folder_permits` (a fifth call gets "SERVER_FOLDER_BUSY" 409 at once) and answer
// after at most 5 s ("SERVER_FOLDER_TIMEOUT" 503) or 10 s ("SERVER_FOLDER_CREATION_TO_VERIFY"
// 503, the folder may still appear); work that timed out keeps its permit until it ends.
// Creation is refused with "COMPONENT_STORAGE_BUSY" 503 while a storage change, a recovery or
// an update runs. Route handlers; any number may run at once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "korvel/base/json.hpp"
#include "korvel/server/component_storage/records.hpp"
#include "korvel/server/http/route.hpp"
#include "korvel/server/server_folders/folder_work.hpp"

namespace korvel::server::server_folders {

using FolderCall = http::RouteCall<FolderParts>;

boost::asio::awaitable<base::Result<base::json::JsonValue>> serverFolders(
    const FolderCall& call, component_storage::Browse body);
boost::asio::awaitable<base::Result<base::json::JsonValue>> createServerFolder(
    const FolderCall& call, component_storage::Create body);

}  // namespace korvel::server::server_folders

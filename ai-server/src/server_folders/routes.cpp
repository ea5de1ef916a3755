#include "korvel/server/server_folders/routes.hpp"

#include <chrono>

#include "korvel/server/server_folders/folder_rules.hpp"
#include "korvel/server/server_folders/folder_work.hpp"

namespace korvel::server::server_folders {
namespace {

using base::json::JsonValue;

constexpr std::chrono::seconds browse_wait{5};
constexpr std::chrono::seconds create_wait{10};

// A new folder is refused while the layout or the whole server may change under it.
base::Result<void> check_not_busy(const FolderParts& parts) {
  const bool updating = parts.update_pending.load();
  const auto records = parts.records.read();
  if (records->storage_busy || records->maintenance || updating)
    return base::fail("COMPONENT_STORAGE_BUSY", 503);
  return {};
}

}  // namespace

boost::asio::awaitable<base::Result<JsonValue>> serverFolders(const FolderCall& call,
                                                              component_storage::Browse body) {
  // The work gets its own copy of the parts: it may run on after this request has ended.
  std::function<base::Result<JsonValue>()> work = [parts = call.parts,
                                                   path = std::move(body.path)] {
    return list_server_folders(parts, path);
  };
  // Named, not made in the co_await operand (korvel/base/error.hpp).
  auto listing = run_folder_work(call.parts.clock, server_folder_permits(), browse_wait,
                                 "SERVER_FOLDER_TIMEOUT", std::move(work));
  co_return co_await std::move(listing);
}

boost::asio::awaitable<base::Result<JsonValue>> createServerFolder(const FolderCall& call,
                                                                   component_storage::Create body) {
  KORVEL_CO_CHECK(check_not_busy(call.parts));
  if (!is_valid_folder_name(body.name)) co_return base::fail("SERVER_FOLDER_NAME_INVALID", 400);
  std::function<base::Result<JsonValue>()> work = [parts = call.parts, body = std::move(body)] {
    return create_server_folder(parts.storage, body.parent, body.name);
  };
  auto creation = run_folder_work(call.parts.clock, server_folder_permits(), create_wait,
                                  "SERVER_FOLDER_CREATION_TO_VERIFY", std::move(work));
  co_return co_await std::move(creation);
}

}  // namespace korvel::server::server_folders

/*
 * Answers the requests to look up and to delete one stored file. Both first get the owner from
 * require_file_owner, then ask the store for a record that this owner may see.
 */
#include "korvel/server/files/routes.hpp"

#include "korvel/base/blocking.hpp"
#include "korvel/server/files/owner.hpp"
#include "korvel/server/files/store.hpp"

namespace korvel::server::files {

base::Result<base::json::JsonValue> retrieveOpenAIFile(const FilesCall& call) {
  const std::string owner = KORVEL_TRY(require_file_owner(call.records, call.caller));
  FileStore& store = *call.parts.store;
  // Held until the answer is built, because the record pointer leads into the store's maps.
  const auto held = store.lock();
  const Record* record = find_visible_record(store.maps(), owner, call.param("id"), store.now());
  if (record == nullptr) return base::fail("FILE_NOT_FOUND", 404);
  return file_object_json(*record);
}

boost::asio::awaitable<base::Result<base::json::JsonValue>> deleteOpenAIFile(
    const FilesCall& call) {
  const std::string owner = KORVEL_CO_TRY(require_file_owner(call.records, call.caller));
  const auto store = call.parts.store;
  const std::string& id = call.param("id");
  // The disk work runs on the blocking pool; the lambda may capture by reference because this
  // coroutine waits for it.
  KORVEL_CO_CHECK(co_await base::run_blocking(
      base::blocking_pool(), [&] { return delete_user_file(*store, owner, id, store->now()); }));
  base::json::JsonValue answer = base::json::JsonValue::object();
  answer["id"] = id;
  answer["object"] = "file";
  answer["deleted"] = true;
  co_return answer;
}

}  // namespace korvel::server::files

/*
 * Lists the stored operation journal and runs the actions on one of its entries: track, cancel,
 * forget and resume. run_operation_action takes the journal lock, loads the journal, finds the
 * entry by its reference and passes both on, so the actions work on the same loaded copy. Those
 * that change it save the whole journal back before they answer. Server requests go to the
 * connection that connection_for_operation finds, which is the current one if it matches the
 * entry, or else one remembered under the entry's reference.
 */
#include "korvel/chat/management/operation_actions.hpp"

#include <algorithm>

#include <boost/beast/http/verb.hpp>

#include "korvel/base/json.hpp"
#include "korvel/base/uuid.hpp"
#include "korvel/chat/management/dispatcher.hpp"
#include "korvel/chat/management/reply_checks.hpp"
#include "korvel/chat/transport/live_connection.hpp"

namespace korvel::chat::management {

namespace json = base::json;
using json::JsonValue;
namespace bhttp = boost::beast::http;

namespace {

using Journal = std::vector<Operation>;

// The connection an entry's server requests go to, and its server id, checked.
Result<std::pair<application::SharedConnection, std::string>> server_side(
    application::Backend& backend, const Operation& entry) {
  auto connection = KORVEL_TRY(connection_for_operation(backend, entry));
  // Without a server id there is nothing to look up or cancel, so track and cancel both stop here.
  if (!entry.operation_id) return std::unexpected(error_from_code("OPERATION_ADMISSION_UNKNOWN"));
  // The id comes from stored text and becomes part of a URL path in cancel, so its form is checked
  // first.
  if (!base::is_uuid_text(*entry.operation_id))
    return std::unexpected(error_from_code("INVALID_OPERATION_JOURNAL"));
  return std::pair{std::move(connection), *entry.operation_id};
}

// Fetches the server's whole operation list and picks out the entry's id. If the id is not listed,
// the journal stays as it was.
boost::asio::awaitable<Result<JsonValue>> track(application::Backend& backend, Journal& journal,
                                                Operation& entry, bool admin) {
  auto [connection, id] = KORVEL_CO_TRY(server_side(backend, entry));
  KORVEL_CO_TRY_AWAIT(JsonValue list,
                      co_await transport::send_bounded_request(
                          connection, bhttp::verb::get, "/api/v1/operations", admin, std::nullopt));
  const JsonValue* data = json::find_member(list, "data");
  // Points into `list`, which must stay alive and unchanged until the reply is built.
  const JsonValue* found = find_object_by_id(data, id);
  if (!found) co_return std::unexpected(error_from_code("UNKNOWN_OPERATION"));
  std::optional<std::string> status;
  if (const JsonValue* given = json::find_member(*found, "status"); given && given->is_string())
    status = given->get<std::string>();
  // A status outside the known four, or none, is stored as "unknown". is_active_status counts that
  // as active, so such an entry cannot be forgotten yet.
  entry.status = known_operation_status(status).value_or("unknown");
  // `entry` refers into `journal`, so saving the journal stores the new status too.
  KORVEL_CO_TRY(save_operation_journal(*backend.store, journal));
  JsonValue record = KORVEL_CO_TRY(operation_to_json(entry));
  co_return json::object_from_entries({{"record", std::move(record)}, {"operation", *found}});
}

// Leaves the journal alone: the entry keeps its old status until a later track reads the new one
// from the server.
boost::asio::awaitable<Result<JsonValue>> cancel(application::Backend& backend,
                                                 const Operation& entry, bool admin) {
  auto [connection, id] = KORVEL_CO_TRY(server_side(backend, entry));
  co_return co_await transport::send_bounded_request(
      connection, bhttp::verb::delete_, "/api/v1/operations/" + id, admin, JsonValue::object());
}

Result<JsonValue> forget(application::Backend& backend, Journal& journal, Journal::iterator entry) {
  // "admission_unknown" is active by is_active_status, so it is named here to let such an entry be
  // dropped. "running" is refused and "completed" passes.
  if (entry->status != "admission_unknown" && is_active_status(entry->status))
    return std::unexpected(error_from_code("OPERATION_STILL_ACTIVE"));
  // Copied first, because the erase destroys the entry that holds it.
  const std::string reference = entry->reference;
  journal.erase(entry);
  KORVEL_TRY(save_operation_journal(*backend.store, journal));
  // Comes after the save, so a failed save leaves the remembered connection in place.
  backend.operation_connections.lock()->erase(reference);
  return JsonValue(nullptr);
}

// Ties an entry to the connection the request names, whose id may differ from the stored one as
// long as the URL is the same.
Result<JsonValue> resume(application::Backend& backend, Journal& journal, Operation& entry,
                         const JsonValue& request) {
  auto connection = KORVEL_TRY(connection_for_management(backend, request));
  if (connection->stored().url != entry.origin)
    return std::unexpected(error_from_code("OPERATION_CONNECTION_REQUIRED"));
  // With the new id stored, connection_for_operation matches this connection directly while it is
  // the current one.
  entry.connection_id = connection->stored().id;
  (*backend.operation_connections.lock())[entry.reference] = connection;
  KORVEL_TRY(save_operation_journal(*backend.store, journal));
  return operation_to_json(entry);
}

}  // namespace

// An entry that cannot be turned into JSON fails the whole listing; no partial list is returned.
Result<JsonValue> journal_listing(application::Backend& backend) {
  const Journal journal = KORVEL_TRY(load_operation_journal(*backend.store));
  JsonValue listing = JsonValue::array();
  for (const auto& entry : journal)
    listing.push_back(KORVEL_TRY(operation_to_json(entry)));
  return listing;
}

boost::asio::awaitable<Result<JsonValue>> run_operation_action(
    std::shared_ptr<application::Backend> backend, std::string action, JsonValue request) {
  // Read before the lock, so a malformed request fails without waiting for a running action.
  const std::string reference = KORVEL_CO_TRY(read_text_argument(request, "reference"));
  // Held to the end, across the server requests too. Without it two actions could load the same
  // journal, and the later save would undo the earlier one.
  auto held = co_await backend->journal_lock.lock();
  Journal journal = KORVEL_CO_TRY(load_operation_journal(*backend->store));
  // An iterator into `journal`, which must not grow or be reordered while the action uses it.
  const auto entry = std::find_if(journal.begin(), journal.end(), [&](const Operation& candidate) {
    return candidate.reference == reference;
  });
  if (entry == journal.end())
    co_return std::unexpected(error_from_code("UNKNOWN_OPERATION_REFERENCE"));
  const JsonValue* use_admin = json::find_member(request, "use_admin");
  const bool admin = use_admin && use_admin->is_boolean() && use_admin->get<bool>();
  if (action == "track") co_return co_await track(*backend, journal, *entry, admin);
  if (action == "cancel_operation") co_return co_await cancel(*backend, *entry, admin);
  if (action == "forget_operation") co_return forget(*backend, journal, entry);
  // The fallback for a name not matched above. The dispatcher passes four names, so what remains
  // is "resume_operation".
  co_return resume(*backend, journal, *entry, request);
}

Result<application::SharedConnection> connection_for_operation(application::Backend& backend,
                                                               const Operation& operation) {
  // Both id and URL must match: a connection that kept its id but now points to another server is
  // not used for this operation.
  if (auto current = application::require_connection(backend);
      current && (*current)->stored().id == operation.connection_id &&
      (*current)->stored().url == operation.origin)
    return *current;
  auto connections = backend.operation_connections.lock();
  if (const auto found = connections->find(operation.reference); found != connections->end())
    return found->second;
  return std::unexpected(error_from_code("OPERATION_CONNECTION_REQUIRED"));
}

// The result points into `array` and lives no longer than it does. A null or non-array input gives
// null, and with duplicate ids the first one wins.
const JsonValue* find_object_by_id(const JsonValue* array, std::string_view id) {
  if (!array || !array->is_array()) return nullptr;
  for (const auto& element : *array) {
    const JsonValue* candidate = json::find_member(element, "id");
    if (element.is_object() && candidate && candidate->is_string() &&
        candidate->get_ref<const std::string&>() == id)
      return &element;
  }
  return nullptr;
}

// "rejected" is not in this list although is_active_status knows it, so from a server it becomes
// nullopt, which track stores as "unknown".
std::optional<std::string> known_operation_status(const std::optional<std::string>& status) {
  if (status && (*status == "failed" || *status == "completed" || *status == "cancelled" ||
                 *status == "running"))
    return status;
  return std::nullopt;
}

}  // namespace korvel::chat::management

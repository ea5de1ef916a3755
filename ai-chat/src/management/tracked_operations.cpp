/*
 * Starts an operation on a chat server and records it in a journal before the request leaves, so
 * that a start whose answer is lost still leaves a trace. track_operation checks the limits, makes
 * room, saves the entry as admission_unknown, sends the request, lets record_outcome turn the
 * reply into a status, and saves again. The backend's journal lock is held through all of it, so a
 * second call waits and does not save over this one's journal.
 */
#include "korvel/chat/management/tracked_operations.hpp"

#include <algorithm>

#include <boost/beast/http/verb.hpp>

#include "korvel/base/json.hpp"
#include "korvel/base/uuid.hpp"
#include "korvel/chat/management/operation_journal.hpp"
#include "korvel/chat/transport/live_connection.hpp"

namespace korvel::chat::management {

namespace json = base::json;
using json::JsonValue;

namespace {

JsonValue parameters_of(const OperationStart& start) {
  if (start.kind == "calibration") {
    // For a calibration the engine, context and revision lie in the nested profile; only the
    // backend is read from the body itself.
    const JsonValue profile = json::member_or_null(start.body, "profile");
    return json::object_from_entries({{"backend", json::member_or_null(start.body, "backend")},
                                      {"engine", json::member_or_null(profile, "engine")},
                                      {"context", json::member_or_null(profile, "context")},
                                      {"revision", json::member_or_null(profile, "revision")}});
  }
  return json::object_from_entries({{"engine", json::member_or_null(start.body, "engine")}});
}

// Codes send_bounded_request makes itself for a failure reply that carried no error body
// of the server's.
bool is_servers_own_refusal(const Error& error) {
  return error.status != 0 && error.code != "SERVER_REQUEST_FAILED" &&
         error.code != "INVALID_SERVER_RESPONSE" && error.code != "SERVER_REDIRECT_REFUSED";
}

// What the start request's outcome makes of the entry. The server answers 202 only once the
// operation exists and refuses every start before that with its error body, so its own
// refusal is definite whatever the status; anything else leaves the outcome unknown.
void record_outcome(Operation& entry, const Result<JsonValue>& sent) {
  if (sent) {
    const JsonValue* id = json::find_member(*sent, "id");
    // Without a UUID the entry keeps admission_unknown: the request succeeded, but the operation
    // cannot be named.
    if (id && id->is_string() && base::is_uuid_text(id->get_ref<const std::string&>())) {
      entry.operation_id = id->get<std::string>();
      entry.status = "tracking";
    } else {
      entry.error = "INVALID_SERVER_RESPONSE";
    }
    return;
  }
  entry.error = sent.error().code;
  const auto status = sent.error().status;
  // A 409 is rejected whatever its code; a 503 only with a code of the server's own. A 503 with
  // SERVER_REQUEST_FAILED, or status 0, stays admission_unknown.
  if ((status >= 400 && status <= 499) || is_servers_own_refusal(sent.error()))
    entry.status = "rejected";
}

}  // namespace

boost::asio::awaitable<Result<JsonValue>> track_operation(
    std::shared_ptr<application::Backend> backend, application::SharedConnection connection,
    OperationStart start) {
  auto held = co_await backend->journal_lock.lock();
  store::ChatStore& store = *backend->store;
  std::vector<Operation> journal = KORVEL_CO_TRY(load_operation_journal(store));
  const std::string& origin = connection->stored().url;

  const auto active = std::count_if(journal.begin(), journal.end(), [](const Operation& entry) {
    return is_active_status(entry.status);
  });
  if (static_cast<std::size_t>(active) >= kMaxActiveOperations)
    co_return std::unexpected(error_from_code("OPERATION_LIMIT"));
  // The server may already be running such a start, so the same one is not sent twice.
  for (const auto& entry : journal)
    if (entry.origin == origin && entry.kind == start.kind && entry.target == start.target &&
        entry.status == "admission_unknown")
      co_return std::unexpected(error_from_code("OPERATION_ADMISSION_UNKNOWN"));

  // Room for the new entry: the oldest finished entries go first.
  std::vector<std::string> dropped;
  while (journal.size() >= kMaxJournalEntries) {
    const auto oldest = std::find_if(journal.begin(), journal.end(), [](const Operation& entry) {
      return !is_active_status(entry.status);
    });
    if (oldest == journal.end()) co_return std::unexpected(error_from_code("OPERATION_LIMIT"));
    // Copied before the erase destroys the entry; its connection is forgotten below, once the
    // shorter journal is saved.
    dropped.push_back(oldest->reference);
    journal.erase(oldest);
  }

  Operation entry;
  entry.reference = store::new_record_id();
  entry.connection_id = connection->stored().id;
  entry.origin = origin;
  entry.kind = start.kind;
  entry.target = start.target;
  entry.status = "admission_unknown";
  entry.created_at = store::now_millis();
  entry.parameters = parameters_of(start);
  journal.push_back(entry);
  // Saved before the request goes out: if the program ends while waiting, the entry is still
  // there.
  KORVEL_CO_TRY(save_operation_journal(store, journal));
  {
    // The block ends this lock before the coroutine suspends in the request.
    auto connections = backend->operation_connections.lock();
    for (const auto& reference : dropped)
      connections->erase(reference);
    (*connections)[entry.reference] = connection;
  }

  // The body may be moved away now, as parameters_of has read it.
  const auto sent = co_await transport::send_bounded_request(
      connection, boost::beast::http::verb::post, start.path, start.admin, std::move(start.body));
  record_outcome(journal.back(), sent);
  JsonValue answer = KORVEL_CO_TRY(operation_to_json(journal.back()));
  KORVEL_CO_TRY(save_operation_journal(store, journal));
  co_return answer;
}

}  // namespace korvel::chat::management

/*
 * Takes a management request in JSON, picks the code for its "action" and returns the reply or an
 * error code. Journal actions branch off first, because they work from the stored journal and not
 * from the connection the request names. For the other names a connection is settled and packed
 * with the arguments into an Action, which then goes to a checked read, a direct call or a handler
 * from a table. checked_request sends one request and lets check_management_reply judge the
 * reply's shape before the caller sees it.
 */
#include "korvel/chat/management/dispatcher.hpp"

#include <functional>

#include "actions.hpp"
#include "korvel/chat/management/operation_actions.hpp"
#include "korvel/chat/management/reply_checks.hpp"

namespace korvel::chat::management {

namespace json = base::json;
namespace bhttp = boost::beast::http;

namespace {

Error invalid_action() {
  return error_from_code("INVALID_ACTION");
}

// The reads of the overview and model pages: a GET whose reply the shape check of the
// action's own name judges.
struct CheckedRead {
  std::string_view action;
  std::string_view path;
  // health never carries the session.
  bool session_allowed;
};

// The action name is also the key of the shape check, so a renamed row needs the same change in
// keeps_rules. "status" and "hardware" have no rule there and need only be objects.
constexpr CheckedRead kCheckedReads[] = {
    {"health", "/health", false},
    {"status", "/api/v1/status", true},
    {"hardware", "/api/v1/hardware", true},
    {"settings", "/api/v1/settings", true},
    {"installed", "/api/v1/installed", true},
    {"catalog", "/api/v1/catalog", true},
};

}  // namespace

// A failed lookup or a null connection counts as no match, so callers may pass a lookup result
// unchecked.
bool connection_has_id(const Result<application::SharedConnection>& chosen, std::string_view id) {
  return chosen && *chosen && (*chosen)->stored().id == id;
}

Result<application::SharedConnection> connection_for_management(application::Backend& backend,
                                                                const JsonValue& request) {
  // A string ticket decides alone: connection_id is not compared, and an unknown ticket is an
  // error, not a fall back to the current connection.
  if (const JsonValue* ticket = json::find_member(request, "ticket");
      ticket && ticket->is_string()) {
    // The lock lasts until the return, which keeps `found` valid while the connection is taken
    // from it.
    auto tests = backend.connection_tests.lock();
    const auto found = tests->find(ticket->get<std::string>());
    if (found == tests->end()) return std::unexpected(error_from_code("CONNECTION_TEST_EXPIRED"));
    return found->second.connection;
  }
  auto current = KORVEL_TRY(application::require_connection(backend));
  const JsonValue* id = json::find_member(request, "connection_id");
  // The request must name the connection it was meant for. If the user has switched since, it
  // fails here and does not reach another server.
  if (!id || !id->is_string() || id->get_ref<const std::string&>() != current->stored().id)
    return std::unexpected(error_from_code("CHAT_CONNECTION_CHANGED"));
  return current;
}

boost::asio::awaitable<Result<JsonValue>> dispatch_management_action(
    std::shared_ptr<application::Backend> backend, JsonValue request) {
  const JsonValue* name = json::find_member(request, "action");
  if (!name || !name->is_string()) co_return std::unexpected(invalid_action());
  // A copy, since `name` points into `request`, which is moved away further down.
  const std::string action_name = name->get<std::string>();
  if (action_name == "journal") co_return journal_listing(*backend);
  // These must leave before the connection check below, since an entry may belong to a connection
  // that is no longer the current one.
  if (action_name == "track" || action_name == "cancel_operation" ||
      action_name == "forget_operation" || action_name == "resume_operation")
    co_return co_await run_operation_action(std::move(backend), action_name, std::move(request));

  Action action;
  // Needs both `backend` and `request`, so it has to come before they are moved into the action.
  // An unknown action name with a stale connection therefore reports the connection error.
  action.connection = KORVEL_CO_TRY(connection_for_management(*backend, request));
  const JsonValue* use_admin = json::find_member(request, "use_admin");
  action.admin = use_admin && use_admin->is_boolean() && use_admin->get<bool>();
  action.args = json::member_or_null(request, "args");
  action.backend = std::move(backend);
  action.request = std::move(request);

  // Copied out because a call's arguments have no fixed order, and `action` itself is moved in the
  // same call.
  const bool admin = action.admin;
  for (const auto& read : kCheckedReads)
    if (read.action == action_name)
      co_return co_await checked_request(std::move(action), action_name, bhttp::verb::get,
                                         std::string(read.path), read.session_allowed && admin,
                                         std::nullopt);
  if (action_name == "refresh_catalog")
    co_return co_await checked_request(std::move(action), action_name, bhttp::verb::post,
                                       "/api/v1/catalog/refresh", admin, JsonValue::object());
  if (action_name == "admin_state") co_return admin_state(action);
  if (action_name == "stop_probe") co_return stop_probe(action);

  using Handler = Reply (*)(Action);
  // Handlers take the Action by value, so each coroutine owns its data for as long as it is
  // suspended.
  static const std::pair<std::string_view, Handler> kHandlers[] = {
      {"login", login},
      {"logout", logout},
      {"save_server_settings", save_server_settings},
      {"discovery", discovery},
      {"preview", preview},
      {"install", install},
      {"remove_model", remove_model},
      {"profile", profile},
      {"save_profile", save_profile},
      {"backends", backends},
      {"calibrate", calibrate},
      {"probe", probe},
  };
  for (const auto& [known, handler] : kHandlers)
    if (known == action_name) co_return co_await handler(std::move(action));
  co_return std::unexpected(invalid_action());
}

Reply checked_request(Action action, std::string check_as, bhttp::verb method, std::string path,
                      bool admin, std::optional<JsonValue> body) {
  // A transport error returns here, before the shape check.
  KORVEL_CO_TRY_AWAIT(JsonValue reply,
                      co_await transport::send_bounded_request(
                          action.connection, method, std::move(path), admin, std::move(body)));
  co_return check_management_reply(check_as, std::move(reply));
}

}  // namespace korvel::chat::management

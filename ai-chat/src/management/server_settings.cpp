// The settings change and the discovery action of the overview page.
#include "actions.hpp"
#include "korvel/base/json.hpp"
#include "korvel/chat/management/dispatcher.hpp"
#include "korvel/chat/transport/discovery.hpp"
#include "korvel/chat/transport/live_connection.hpp"

namespace korvel::chat::management {

namespace json = base::json;
namespace bhttp = boost::beast::http;

namespace {

constexpr std::uint64_t kMaxIdleTimeoutSeconds = 86400;
constexpr std::uint64_t kMinIdleTimeoutSeconds = 10;

bool is_idle_timeout(const JsonValue* value) {
  if (!value) return false;
  const auto seconds = json::non_negative_integer(*value);
  return seconds && (*seconds == 0 ||
                     (*seconds >= kMinIdleTimeoutSeconds && *seconds <= kMaxIdleTimeoutSeconds));
}

}  // namespace

Reply save_server_settings(Action action) {
  auto held = co_await action.backend->journal_lock.lock();
  KORVEL_CO_TRY_AWAIT(JsonValue current, co_await transport::send_bounded_request(
                                             action.connection, bhttp::verb::get,
                                             "/api/v1/settings", action.admin, std::nullopt));
  // null counts as an empty object; anything else that is no object cannot take the two
  // values, and no PUT is sent.
  if (current.is_null()) current = JsonValue::object();
  if (!current.is_object()) co_return std::unexpected(error_from_code("SERVER_INCOMPATIBLE"));

  if (!json::json_equal(json::member_or_null(current, "revision"),
                        json::member_or_null(action.args, "revision")))
    co_return std::unexpected(error_from_code("SETTINGS_REVISION_CONFLICT"));
  const JsonValue* idle = json::find_member(action.args, "idle_timeout_seconds");
  const JsonValue* logs = json::find_member(action.args, "diagnostic_logs");
  if (!is_idle_timeout(idle) || !logs || !logs->is_boolean())
    co_return std::unexpected(error_from_code("INVALID_PREFERENCES"));

  // In place when present, else at the end: the server's order is kept.
  current["idle_timeout_seconds"] = *idle;
  current["diagnostic_logs"] = *logs;
  co_return co_await transport::send_bounded_request(
      action.connection, bhttp::verb::put, "/api/v1/settings", action.admin, std::move(current));
}

Reply discovery(Action action) {
  KORVEL_CO_TRY_AWAIT(JsonValue found, co_await transport::discover_server(action.connection));
  const JsonValue* ticket = json::find_member(action.request, "ticket");
  if ((!ticket || ticket->is_null()) &&
      connection_has_id(application::require_connection(*action.backend),
                        action.connection->stored().id))
    *action.backend->discovery.lock() = found;
  co_return found;
}

}  // namespace korvel::chat::management

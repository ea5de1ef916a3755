// Login, logout and the session query. The password, the token and the CSRF value go only
// into the request, the reply and the connection's session slot: never into an error.
#include <chrono>

#include <boost/beast/http/field.hpp>

#include "actions.hpp"
#include "korvel/base/json.hpp"
#include "korvel/chat/management/reply_checks.hpp"
#include "korvel/chat/transport/http_errors.hpp"
#include "korvel/chat/transport/live_connection.hpp"

namespace korvel::chat::management {

namespace json = base::json;
namespace bhttp = boost::beast::http;

namespace {

constexpr std::size_t kMaxCredentialBytes = 1024;
// Applies to the token and the CSRF value separately, not to their sum.
constexpr std::size_t kMaxSessionValueChars = 256;
constexpr std::uint64_t kMaxLoginReplyBytes = 8192;

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Accepts letters, digits, "-" and "_" up to the length limit. "ab-9_Z" passes; "ab=" or a value
// with a space or line break does not. A null pointer, as for a missing member, is refused first.
bool is_session_value(const JsonValue* value) {
  if (!value || !value->is_string()) return false;
  const auto& text = value->get_ref<const std::string&>();
  if (text.size() > kMaxSessionValueChars) return false;
  for (const char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The session of a login reply; none for a reply of another form.
std::optional<transport::AdminSession> session_of(const JsonValue& reply) {
  const JsonValue* token = json::find_member(reply, "token");
  const JsonValue* csrf = json::find_member(reply, "csrf");
  const JsonValue* expires = json::find_member(reply, "expires_at");
  if (!is_session_value(token) || !is_session_value(csrf) || !expires) return std::nullopt;
  const auto expires_at = json::non_negative_integer(*expires);
  // The range is checked before the cast to a signed value: 9223372036854775808, one above the
  // largest, is refused here instead of turning negative and reading as long expired.
  if (!expires_at || *expires_at > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return transport::AdminSession{token->get<std::string>(), csrf->get<std::string>(),
                                 static_cast<std::int64_t>(*expires_at)};
}

}  // namespace

// Posts the credentials, turns the reply into a session and stores that in the connection. Every
// failure returns before set_session, so a failed login leaves an earlier session in place.
Reply login(Action action) {
  const std::string username = KORVEL_CO_TRY(read_text_argument(action.args, "username"));
  const std::string password = KORVEL_CO_TRY(read_text_argument(action.args, "password"));
  // Measured in bytes, not characters: 600 letters of two UTF-8 bytes each make 1200 and are
  // refused, before anything is sent.
  if (username.size() > kMaxCredentialBytes || password.size() > kMaxCredentialBytes)
    co_return std::unexpected(error_from_code("INVALID_CREDENTIALS"));

  // Sent on the admin client as every session request is, but with neither key nor cookie,
  // and read within a small limit of its own.
  const auto& live = *action.connection;
  base::http::ClientRequest request;
  request.method = bhttp::verb::post;
  request.url = live.stored().url + "/api/v1/security/login";
  request.headers.set(bhttp::field::user_agent, transport::kUserAgent);
  request.headers.set(bhttp::field::content_type, "application/json");
  request.body = json::write_json_compact(
      json::object_from_entries({{"username", username}, {"password", password}}));
  request.timeout = std::chrono::seconds(15);
  request.body_limit = kMaxLoginReplyBytes;
  request.reuse_connection = true;
  auto answer = co_await live.admin_client()->request(std::move(request));
  if (!answer) {
    // This is the body limit set above being exceeded; it gets a code of its own, while other
    // transport errors go through the general mapping.
    if (answer.error().code == "RESPONSE_TOO_LARGE")
      co_return std::unexpected(error_from_code("SERVER_RESPONSE_TOO_LARGE"));
    co_return std::unexpected(transport::map_http_error(answer.error()));
  }
  const JsonValue reply = KORVEL_CO_TRY(transport::judge_reply(answer->status, answer->body));
  auto session = session_of(reply);
  if (!session) co_return std::unexpected(error_from_code("INVALID_SERVER_RESPONSE"));
  // Copied before the session is moved into the connection, because the answer still needs it.
  const std::int64_t expires_at = session->expires_at;
  action.connection->set_session(std::move(session));
  // The answer carries only the state and the expiry; the token and the CSRF value stay behind in
  // the connection. The cast back is exact, as session_of admits no negative expiry.
  co_return json::object_from_entries(
      {{"active", true}, {"expires_at", static_cast<std::uint64_t>(expires_at)}});
}

Reply logout(Action action) {
  auto sent = co_await transport::send_bounded_request(
      action.connection, bhttp::verb::post, "/api/v1/security/logout", true, JsonValue::object());
  // Cleared before the result is looked at, so the local session ends even when the server could
  // not be reached; the error is still reported afterwards.
  action.connection->set_session(std::nullopt);
  if (!sent) co_return std::unexpected(sent.error());
  co_return json::object_from_entries({{"active", false}});
}

// Answers from the stored session and the local clock, without asking the server. The expiry is in
// seconds since the epoch and must lie in the future: with expires_at 1000, the session is active
// at 999 and no longer at 1000.
Result<JsonValue> admin_state(const Action& action) {
  const auto session = action.connection->session();
  const bool active = session && session->expires_at > now_seconds();
  return json::object_from_entries({{"active", active}});
}

}  // namespace korvel::chat::management

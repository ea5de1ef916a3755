/*
 * Holds a server connection with its two HTTP clients and sends single requests through them. A
 * request gets its address and credentials first, then its time and size limits, and the reply's
 * status and body are judged together to give JSON or an error. API requests carry the bearer key,
 * admin requests the session cookie, never both. The admin session is read and replaced under a
 * lock.
 */
#include "korvel/chat/transport/live_connection.hpp"

#include <chrono>

#include <boost/beast/http/field.hpp>

#include "korvel/base/http/client_certificates.hpp"
#include "korvel/base/json.hpp"
#include "korvel/chat/transport/http_errors.hpp"

namespace korvel::chat::transport {

namespace json = base::json;
namespace bhttp = boost::beast::http;

LiveConnection::LiveConnection(store::Connection stored, std::string key,
                               std::shared_ptr<base::http::Client> api,
                               std::shared_ptr<base::http::Client> admin)
    : stored_(std::move(stored)),
      key_(std::move(key)),
      api_(std::move(api)),
      admin_(std::move(admin)) {}

// Gives a copy, so a caller keeps a matching token, CSRF value and expiry even if set_session
// replaces the session meanwhile.
std::optional<AdminSession> LiveConnection::session() const {
  std::lock_guard lock(session_lock_);
  return session_;
}

void LiveConnection::set_session(std::optional<AdminSession> session) {
  std::lock_guard lock(session_lock_);
  session_ = std::move(session);
}

base::http::ClientOptions chat_client_options() {
  base::http::ClientOptions options;
  options.proxies = base::http::proxy_settings_from_environment();
  return options;
}

Result<std::shared_ptr<LiveConnection>> build_http_client(const store::Connection& stored,
                                                          std::string key,
                                                          base::http::ClientOptions options) {
  // The key is later placed in the Authorization header, where a line break would end that header
  // and start another. An empty key is accepted and means that no such header is sent.
  if (key.size() > kMaxClientKeyBytes || key.find_first_of("\r\n") != std::string::npos)
    return std::unexpected(Error{"INVALID_CLIENT_KEY", 0});
  auto api = base::http::create_client_telling_certificate_refusals(options);
  if (!api) return std::unexpected(map_http_error(api.error()));
  auto admin = base::http::create_client_telling_certificate_refusals(options);
  if (!admin) return std::unexpected(map_http_error(admin.error()));
  return std::make_shared<LiveConnection>(stored, std::move(key), std::move(*api),
                                          std::move(*admin));
}

std::shared_ptr<LiveConnection> snapshot_connection(const LiveConnection& live,
                                                    const store::Connection& stored) {
  // The copy shares both clients but has its own session slot: a later set_session on one is not
  // seen by the other. The stored details come from the argument, not from `live`.
  auto copy =
      std::make_shared<LiveConnection>(stored, live.key(), live.api_client(), live.admin_client());
  copy->set_session(live.session());
  return copy;
}

OutgoingRequest with_csrf_header(const LiveConnection& live, bhttp::verb method,
                                 std::string_view path, bool admin, std::int64_t now_seconds) {
  OutgoingRequest out;
  // The pointer does not own the client, so `live` must outlive the request.
  out.client = admin ? live.admin_client().get() : live.api_client().get();
  out.request.method = method;
  // The parts are simply joined, so `path` has to bring its own leading slash.
  out.request.url = live.stored().url + std::string(path);
  out.request.headers.set(bhttp::field::user_agent, kUserAgent);
  out.request.reuse_connection = true;
  if (admin) {
    const auto session = live.session();
    // A session counts as expired from the second `expires_at` itself: with expiry 100 it is used
    // at 99 and not at 100. The request is then still built, only without the cookie.
    if (session && now_seconds < session->expires_at) {
      out.request.headers.set(bhttp::field::cookie, "korvel_session=" + session->token);
      if (method != bhttp::verb::get) out.request.headers.set("X-CSRF-Token", session->csrf);
    }
  } else if (!live.key().empty()) {
    out.request.headers.set(bhttp::field::authorization, "Bearer " + live.key());
  }
  return out;
}

Result<json::JsonValue> judge_reply(unsigned status, std::string_view body) {
  const auto reply_status = static_cast<std::uint16_t>(status);
  json::ReadOptions options;
  options.max_depth = kMaxReplyDepth;
  auto document = json::read_json_bytes<json::JsonValue>(body, options);
  // The body is parsed before the status is looked at, so a 404 with an HTML page gives
  // INVALID_SERVER_RESPONSE. The error still carries 404, which discover_server relies on.
  if (!document) {
    if (status >= 300 && status <= 399)
      return std::unexpected(Error{"SERVER_REDIRECT_REFUSED", reply_status});
    return std::unexpected(Error{"INVALID_SERVER_RESPONSE", reply_status});
  }
  if (status >= 200 && status <= 299) return std::move(*document);
  // A 403 with {"error":{"code":"X"}} passes the server's "X" and the status to error_from_code;
  // any other shape ends in SERVER_REQUEST_FAILED.
  if (document->is_object()) {
    const auto error = document->find("error");
    if (error != document->end() && error->is_object()) {
      const auto code = error->find("code");
      if (code != error->end() && code->is_string())
        return std::unexpected(error_from_code(code->get<std::string>(), reply_status));
    }
  }
  return std::unexpected(Error{"SERVER_REQUEST_FAILED", reply_status});
}

// `live` is taken by value so that the coroutine keeps the connection, and the client that
// `outgoing` points to, alive across the wait.
boost::asio::awaitable<Result<json::JsonValue>> send_bounded_request(
    std::shared_ptr<LiveConnection> live, bhttp::verb method, std::string path, bool admin,
    std::optional<json::JsonValue> body) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  OutgoingRequest outgoing = with_csrf_header(*live, method, path, admin, now);
  // Paths under "/v1/responses" may take 1800 seconds, half an hour; others get 15 seconds.
  outgoing.request.timeout = path.starts_with("/v1/responses")
                                 ? std::chrono::steady_clock::duration(std::chrono::seconds(1800))
                                 : std::chrono::steady_clock::duration(std::chrono::seconds(15));
  outgoing.request.body_limit = kMaxReplyBytes;
  if (body) {
    outgoing.request.headers.set(bhttp::field::content_type, "application/json");
    outgoing.request.body = json::write_json_compact(*body);
  }
  auto reply = co_await outgoing.client->request(std::move(outgoing.request));
  if (!reply) {
    // Handled before map_http_error, which would turn this code into CONNECTION_INTERRUPTED.
    if (reply.error().code == "RESPONSE_TOO_LARGE")
      co_return std::unexpected(Error{"SERVER_RESPONSE_TOO_LARGE", 0});
    co_return std::unexpected(map_http_error(reply.error()));
  }
  co_return judge_reply(reply->status, reply->body);
}

}  // namespace korvel::chat::transport

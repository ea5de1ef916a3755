// The live form of a server connection: the stored fields, the client key, and two HTTP
// clients with pools of their own (one for requests with the key, one for requests with the
// administrator's session, so that the two never share a connection), plus the session slot.
// Shared by reference between the application and every task using it; replaced whole,
// never edited, but for the session slot, which its own lock guards (held only while headers
// are built or the slot is copied or changed, never across a network wait). Any number of
// tasks on any threads may send through one live connection at once.
//
// Requests carry the user agent "Korvel-AI-Chat/1.0.4".
//
// Codes of send_bounded_request: the server's own code with the reply's status,
// SERVER_REQUEST_FAILED (a failure reply without a usable code), INVALID_SERVER_RESPONSE and
// SERVER_REDIRECT_REFUSED (a reply that is not JSON; with its status),
// SERVER_RESPONSE_TOO_LARGE (over 8 MiB), and the transport codes of map_http_error.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>

#include "korvel/base/http/client.hpp"
#include "korvel/base/json/value.hpp"
#include "korvel/chat/store/error.hpp"
#include "korvel/chat/store/meta.hpp"

namespace korvel::chat::transport {

inline constexpr std::string_view kUserAgent = "Korvel-AI-Chat/1.0.4";
inline constexpr std::size_t kMaxClientKeyBytes = 8192;
inline constexpr std::uint64_t kMaxReplyBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxReplyDepth = 128;

struct AdminSession {
  std::string token;
  std::string csrf;
  std::int64_t expires_at = 0;  // Unix seconds
};

class LiveConnection {
 public:
  LiveConnection(store::Connection stored, std::string key, std::shared_ptr<base::http::Client> api,
                 std::shared_ptr<base::http::Client> admin);

  const store::Connection& stored() const { return stored_; }
  const std::string& key() const { return key_; }
  const std::shared_ptr<base::http::Client>& api_client() const { return api_; }
  const std::shared_ptr<base::http::Client>& admin_client() const { return admin_; }

  std::optional<AdminSession> session() const;
  void set_session(std::optional<AdminSession> session);

 private:
  store::Connection stored_;
  std::string key_;
  std::shared_ptr<base::http::Client> api_;
  std::shared_ptr<base::http::Client> admin_;
  mutable std::mutex session_lock_;
  std::optional<AdminSession> session_;
};

// The HTTP clients' options: the proxies the environment names (HTTP_PROXY, HTTPS_PROXY,
// ALL_PROXY, NO_PROXY, lower-case forms first); loopback servers are always reached direct.
base::http::ClientOptions chat_client_options();

// INVALID_CLIENT_KEY for a key over 8192 bytes or with a line break; `options` are the HTTP
// clients' (tests add their authority there).
Result<std::shared_ptr<LiveConnection>> build_http_client(
    const store::Connection& stored, std::string key,
    base::http::ClientOptions options = chat_client_options());

// New stored fields over the same clients, with copies of the key and the session slot.
std::shared_ptr<LiveConnection> snapshot_connection(const LiveConnection& live,
                                                    const store::Connection& stored);

struct OutgoingRequest {
  const base::http::Client* client = nullptr;
  base::http::ClientRequest request;
};

// A request to url + path on the admin or the API client with the credentials it may carry:
// the session cookie (and, but for GET, "X-CSRF-Token") while the session has not expired at
// `now_seconds`, or the key as "Bearer" on the API client.
OutgoingRequest with_csrf_header(const LiveConnection& live, boost::beast::http::verb method,
                                 std::string_view path, bool admin, std::int64_t now_seconds);

// Sends, reads the whole reply within 8 MiB, and judges its status only then. Paths not
// beginning with "/v1/responses" get 15 s in all.
boost::asio::awaitable<Result<base::json::JsonValue>> send_bounded_request(
    std::shared_ptr<LiveConnection> live, boost::beast::http::verb method, std::string path,
    bool admin, std::optional<base::json::JsonValue> body);

// How send_bounded_request reads a whole reply: exposed for the reply task and the tests.
Result<base::json::JsonValue> judge_reply(unsigned status, std::string_view body);

}  // namespace korvel::chat::transport

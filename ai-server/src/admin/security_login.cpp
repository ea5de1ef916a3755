#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korvel/base/blocking.hpp"
#include "korvel/server/admin/security_routes.hpp"
#include "korvel/server/http/api_error.hpp"
#include "korvel/server/http/front.hpp"
#include "korvel/server/http/json_body.hpp"
#include "korvel/server/security/bodies.hpp"
#include "korvel/server/security/credentials.hpp"
#include "korvel/server/security/tokens.hpp"
#include "korvel/server/storage/store.hpp"
#include "korvel/server/tls/https_redirect.hpp"

// GCC 12 reports asio's coroutine frame delete as mismatched with its new in some
// coroutines (a false alarm of its inliner; both come from asio's frame allocator).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvel::server::admin {
namespace {

namespace beast_http = boost::beast::http;
using base::http::Request;
using base::http::Response;
using base::json::JsonValue;

// What a failed check costs the caller before the answer.
constexpr auto failed_login_delay = std::chrono::milliseconds(100);

Response error(std::string code, std::uint16_t status) {
  return http::api_error_response(base::Error{std::move(code), status});
}

security::Security copy_security(const state::AppState& state) {
  auto records = state->records.lock();
  return records->security;
}

// The verdict of the check and the revision it was made against; none when the check itself
// broke (memory exhausted on the pool thread).
struct Verdict {
  bool verified = false;
  std::uint64_t revision = 0;
};

}  // namespace

std::string login_cookie(std::string_view token, bool secure) {
  std::string cookie = "korvel_session=";
  cookie += token;
  cookie += "; HttpOnly; SameSite=Strict; Path=/; Max-Age=28800";
  if (secure) cookie += "; Secure";
  return cookie;
}

boost::asio::awaitable<Response> login(state::AppState state, Request& request) {
  auto body = co_await http::read_json_body<security::Login>(request);
  if (!body) co_return http::api_error_response(body.error());

  const std::uint64_t now = base::unix_now(state->clock);
  const std::string peer = http::peer_text(request.peer());
  // Read before any lock of ours: it takes the main lock itself.
  const bool secure =
      request.secure() || tls::forwarded_https_request(state, request.peer(), request.header());

  if (auto counted = state->sessions.count_login_attempt(peer, now); !counted) {
    co_return http::api_error_response(counted.error());
  }

  security::Security snapshot = copy_security(state);
  auto permit = state->password_permits.try_acquire();
  if (!permit) co_return error("LOGIN_BUSY", 429);

  // The permit goes with the hashing: it is given back when the check ends.
  auto check = [permit = std::move(*permit), snapshot = std::move(snapshot),
                credentials = std::move(*body)]() mutable -> std::optional<Verdict> {
    std::optional<Verdict> verdict;
    try {
      verdict = Verdict{
          security::verify_admin_login(snapshot, credentials.username, credentials.password),
          snapshot.revision};
    } catch (...) {
    }
    permit.release();
    return verdict;
  };
  const std::optional<Verdict> verdict =
      co_await base::run_blocking(base::blocking_pool(), std::move(check));
  if (!verdict) co_return http::api_error_response(http::storage_unavailable());

  if (!verdict->verified) {
    // Waits on a timer of this request's executor, holding no lock, permit or thread.
    const auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor, failed_login_delay);
    try {
      co_await timer.async_wait(boost::asio::use_awaitable);
    } catch (...) {
      // Cancelled: the connection is gone and the answer below goes nowhere.
    }
    co_return error("INVALID_CREDENTIALS", 401);
  }

  std::string token = security::random_token();
  std::string csrf = security::random_token();
  std::uint64_t expires_at = 0;
  {
    auto records = state->records.lock();
    // The credentials changed while the password was being checked.
    if (records->security.revision != verdict->revision) {
      co_return error("INVALID_CREDENTIALS", 401);
    }
    auto started = state->sessions.start_session(token, csrf, verdict->revision, peer, now);
    if (!started) co_return http::api_error_response(started.error());
    expires_at = *started;
  }

  JsonValue answer = JsonValue::object();
  answer["csrf"] = std::move(csrf);
  answer["token"] = token;
  answer["expires_at"] = expires_at;
  Response response = http::json_response(beast_http::status::ok, answer);
  response.headers.set(beast_http::field::set_cookie, login_cookie(token, secure));
  co_return response;
}

boost::asio::awaitable<Response> logout(state::AppState state, Request& request) {
  const auto bearer = http::bearer_token(request.header());
  const auto cookie = http::session_cookie_token(request.header());
  if (bearer) state->sessions.end_session(*bearer);
  if (cookie) state->sessions.end_session(*cookie);

  JsonValue answer = JsonValue::object();
  answer["logged_out"] = true;
  Response response = http::json_response(beast_http::status::ok, answer);
  response.headers.set(beast_http::field::set_cookie, logout_cookie);
  co_return response;
}

boost::asio::awaitable<Response> setPassword(state::AppState state, Request& request) {
  // The body first: a malformed one is refused before the permission check.
  auto body = co_await http::read_json_body<security::Password>(request);
  if (!body) co_return http::api_error_response(body.error());
  auto caller = http::auth_extractor(request);
  if (!caller) co_return http::api_error_response(caller.error());
  if (auto allowed = http::authorize_scope(*caller, state, "admin"); !allowed) {
    co_return http::api_error_response(allowed.error());
  }

  const std::uint64_t expected_revision = body->revision;
  security::Security changed = copy_security(state);
  if (changed.revision != expected_revision) co_return error("REVISION_CONFLICT", 409);

  auto permit = state->password_permits.try_acquire();
  if (!permit) co_return error("LOGIN_BUSY", 429);

  auto change = [permit = std::move(*permit), &changed,
                 wanted = std::move(*body)]() mutable -> base::Result<void> {
    base::Result<void> outcome = std::unexpected(http::storage_unavailable());
    try {
      outcome = security::set_admin_credentials(changed, wanted.enabled, wanted.username,
                                                wanted.password);
    } catch (...) {
    }
    permit.release();
    return outcome;
  };
  auto applied = co_await base::run_blocking(base::blocking_pool(), std::move(change));
  if (!applied) co_return http::api_error_response(applied.error());

  JsonValue answer = JsonValue::object();
  {
    auto records = state->records.lock();
    if (records->security.revision != expected_revision) {
      co_return error("REVISION_CONFLICT", 409);
    }
    // Client keys created or revoked while the hash was made are kept.
    changed.clients = records->security.clients;
    if (auto written =
            storage::store_write_security(state.data_directory(), storage::security_file, changed);
        !written) {
      co_return http::api_error_response(written.error());
    }
    records->security = std::move(changed);
    state->sessions.end_all_sessions();

    const auto& stored = records->security;
    answer["revision"] = stored.revision;
    answer["admin_password_enabled"] = stored.password_hash.has_value();
    answer["admin_username"] =
        stored.admin_username ? JsonValue(*stored.admin_username) : JsonValue(nullptr);
  }
  co_return http::json_response(beast_http::status::ok, answer);
}

}  // namespace korvel::server::admin

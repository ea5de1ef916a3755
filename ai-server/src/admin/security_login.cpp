#include <chrono>
#include <optional>
#include <string>

#include "korvel/base/blocking.hpp"
#include "korvel/server/admin/security_routes.hpp"
#include "korvel/server/core_state/security_change.hpp"
#include "korvel/server/security/credentials.hpp"
#include "korvel/server/security/tokens.hpp"

namespace korvel::server::admin {
namespace {

namespace beast_http = boost::beast::http;
using base::http::Response;
using base::json::JsonValue;

// What a failed check costs the caller before the answer.
constexpr auto failed_login_delay = std::chrono::milliseconds(100);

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

boost::asio::awaitable<http::ApiResult> login(const AdminCall& call, security::Login body) {
  const state::AppState& state = call.parts;
  const std::uint64_t now = base::unix_now(state->clock);
  const std::string peer = http::peer_text(call.request.peer());
  const bool secure = http::secure_request(call.request);

  KORVEL_CO_TRY(state->sessions.count_login_attempt(peer, now));

  security::Security snapshot = copy_security(state);
  auto permit = state->password_permits.try_acquire();
  if (!permit) co_return base::fail("LOGIN_BUSY", 429);

  // The permit goes with the hashing: it is given back when the check ends.
  auto check = [permit = std::move(*permit), snapshot = std::move(snapshot),
                credentials = std::move(body)]() mutable -> std::optional<Verdict> {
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
  if (!verdict) co_return base::fail("STORAGE_UNAVAILABLE", 500);

  if (!verdict->verified) {
    // What a guesser pays per try. Holds no lock, permit or thread; cut short when the
    // connection goes, and the answer then goes nowhere.
    co_await state->clock.wait_for(failed_login_delay);
    co_return base::fail("INVALID_CREDENTIALS", 401);
  }

  std::string token = security::random_token();
  std::string csrf = security::random_token();
  std::uint64_t expires_at = 0;
  {
    auto records = state->records.lock();
    // The credentials changed while the password was being checked.
    if (records->security.revision != verdict->revision)
      co_return base::fail("INVALID_CREDENTIALS", 401);
    expires_at =
        KORVEL_CO_TRY(state->sessions.start_session(token, csrf, verdict->revision, peer, now));
  }

  JsonValue answer = JsonValue::object();
  answer["csrf"] = std::move(csrf);
  answer["token"] = token;
  answer["expires_at"] = expires_at;
  Response response = http::json_ok(answer);
  response.headers.set(beast_http::field::set_cookie, login_cookie(token, secure));
  co_return response;
}

http::ApiResult logout(const AdminCall& call) {
  const state::AppState& state = call.parts;
  const auto& headers = call.request.header();
  if (const auto bearer = http::bearer_token(headers)) state->sessions.end_session(*bearer);
  if (const auto cookie = http::session_cookie_token(headers)) state->sessions.end_session(*cookie);

  JsonValue answer = JsonValue::object();
  answer["logged_out"] = true;
  Response response = http::json_ok(answer);
  response.headers.set(beast_http::field::set_cookie, logout_cookie);
  return response;
}

boost::asio::awaitable<base::Result<JsonValue>> setPassword(const AdminCall& call,
                                                            security::Password body) {
  const state::AppState& state = call.parts;
  const std::uint64_t expected_revision = body.revision;
  security::Security changed = copy_security(state);
  if (changed.revision != expected_revision) co_return base::fail("REVISION_CONFLICT", 409);

  auto permit = state->password_permits.try_acquire();
  if (!permit) co_return base::fail("LOGIN_BUSY", 429);

  // The hash is made on the copy, outside the main lock; it is stored below only if nothing
  // changed the credentials meanwhile.
  auto hash = [permit = std::move(*permit), &changed,
               wanted = std::move(body)]() mutable -> base::Result<void> {
    base::Result<void> outcome = base::fail("STORAGE_UNAVAILABLE", 500);
    try {
      outcome = security::set_admin_credentials(changed, wanted.enabled, wanted.username,
                                                wanted.password);
    } catch (...) {
    }
    permit.release();
    return outcome;
  };
  KORVEL_CO_CHECK(co_await base::run_blocking(base::blocking_pool(), std::move(hash)));

  auto store = [&](security::Security& copy) -> base::Result<void> {
    if (copy.revision != expected_revision) return base::fail("REVISION_CONFLICT", 409);
    // Client keys created or revoked while the hash was made are kept.
    copy.admin_username = changed.admin_username;
    copy.password_hash = changed.password_hash;
    copy.revision = changed.revision;
    return {};
  };
  auto end_sessions = [&](const security::Security&) { state->sessions.end_all_sessions(); };
  KORVEL_CO_TRY_AWAIT(const security::Security stored,
                      co_await core_state::change_security(state->records, store, end_sessions));

  JsonValue answer = JsonValue::object();
  answer["revision"] = stored.revision;
  answer["admin_password_enabled"] = stored.password_hash.has_value();
  answer["admin_username"] =
      stored.admin_username ? JsonValue(*stored.admin_username) : JsonValue(nullptr);
  co_return answer;
}

}  // namespace korvel::server::admin

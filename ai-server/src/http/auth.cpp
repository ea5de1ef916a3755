/*
 * Reads a caller's credentials from the request headers and decides whether a caller may use a
 * scope. The token readers only extract text; whether a token is valid is not decided here.
 * authorize_scope works on an Auth that has already been filled in.
 */
#include "korvel/server/http/auth.hpp"

#include <algorithm>

namespace korvel::server::http {

std::string peer_text(const std::optional<boost::asio::ip::address>& peer) {
  return peer ? peer->to_string() : std::string("local");
}

Auth anonymous_auth(const std::optional<boost::asio::ip::address>& peer) {
  // The "ip:" prefix keeps anonymous callers apart from "key:" identities, which file ownership
  // requires.
  return Auth{"ip:" + peer_text(peer), {}, false, false};
}

namespace {

std::string_view trim(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && space(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && space(text.back()))
    text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<std::string> bearer_token(const boost::beast::http::fields& headers) {
  auto value = base::http::header_text(headers, "authorization");
  // The match is exact, including case and the one space; the token is all that follows those 7
  // characters.
  if (!value || !value->starts_with("Bearer ")) return std::nullopt;
  return std::string(value->substr(7));
}

// Goes through the cookies split at semicolons and returns the first match: "a=1;
// korvel_session=xyz" gives "xyz". A cookie without a value gives an empty string, not an empty
// optional.
std::optional<std::string> session_cookie_token(const boost::beast::http::fields& headers) {
  auto value = base::http::header_text(headers, "cookie");
  if (!value) return std::nullopt;
  std::string_view rest = *value;
  while (true) {
    const auto end = rest.find(';');
    std::string_view piece = trim(rest.substr(0, end));
    if (piece.starts_with("korvel_session=")) {
      // sizeof counts the closing null character, hence the 1 taken off.
      return std::string(piece.substr(sizeof("korvel_session=") - 1));
    }
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end + 1);
  }
}

bool has_scope(const Auth& caller, std::string_view scope) {
  if (caller.administrator) return true;
  return std::ranges::any_of(
      caller.scopes, [&](const std::string& held) { return held == scope || held == "admin"; });
}

base::Result<void> authorize_scope(const Auth& caller, const core_state::Snapshot& records,
                                   std::string_view scope, bool admin_gate) {
  // The admin gate is open while no password is set, the other gate while client keys are not
  // required.
  const bool open = admin_gate ? !records.security.password_hash.has_value()
                               : !records.settings.require_client_keys;
  if (open) {
    if (!admin_gate) return {};
    // Without a password anyone who reaches the administration could set the first one and
    // take the server: only callers on this machine, not relayed by the local proxy, pass.
    if (caller.on_this_machine) return {};
    return base::fail("ACCESS_DENIED", 401);
  }
  if (has_scope(caller, scope)) return {};
  // 401 means the caller is not logged in; 403 means a known caller lacks the scope.
  return base::fail("ACCESS_DENIED", caller.authenticated ? 403 : 401);
}

}  // namespace korvel::server::http

/*
 * Works out who sends a request. The caller starts as its peer address without scopes, becomes a
 * client when the bearer token's hash matches a stored key, and becomes the administrator when a
 * session is found. Credentials that match nothing are no error: the caller simply keeps the
 * weaker identity.
 */
#include "korvel/server/http/caller.hpp"

#include "korvel/base/crypto/constant_time.hpp"
#include "korvel/base/crypto/digest.hpp"
#include "korvel/base/http/peer.hpp"
#include "korvel/server/security/credentials.hpp"

namespace korvel::server::http {

bool is_loopback(const std::optional<boost::asio::ip::address>& peer) {
  return peer && base::http::is_loopback(*peer);
}

base::Result<Auth> resolve_caller(const boost::beast::http::fields& headers,
                                  const std::optional<boost::asio::ip::address>& peer,
                                  const FrontParts& front, const core_state::Snapshot& records,
                                  bool state_changing, bool forwarded) {
  Auth caller{"ip:" + peer_text(peer), {}, false, false, is_loopback(peer) && !forwarded};
  const bool on_this_machine = caller.on_this_machine;

  const auto bearer = bearer_token(headers);
  if (bearer) {
    const std::string digest = base::crypto::sha256_hex(*bearer);
    if (const auto* client = security::find_client_by_hash(records.security, digest)) {
      caller = Auth{"key:" + client->id, client->scopes,
                    security::scopes_contain_admin(client->scopes), true, on_this_machine};
    }
  }

  const auto cookie = session_cookie_token(headers);
  // A cookie, when present, is the only token tried as a session. Without one the bearer token is
  // tried too, and a session found for it replaces the client set above.
  const auto& session_token = cookie ? cookie : bearer;
  if (session_token) {
    auto session = front.sessions.find_session(*session_token, base::unix_now(front.clock),
                                               records.security.revision);
    if (session) {
      // Browsers attach cookies by themselves, so only a session from a cookie must also prove
      // itself with the x-csrf-token header; a bearer token is sent on purpose.
      if (state_changing && cookie) {
        const auto csrf = base::http::header_text(headers, "x-csrf-token");
        if (!csrf || !base::crypto::constant_time_eq(*csrf, session->csrf)) {
          return base::fail("CSRF_REQUIRED", 403);
        }
      }
      caller = Auth{"administrator", {"admin"}, true, true, on_this_machine};
    }
  }
  return caller;
}

}  // namespace korvel::server::http

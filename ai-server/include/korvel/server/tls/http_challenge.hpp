// The answers to ACME HTTP-01 fetches: the in-memory store of the tokens of the issuance
// attempt that is running (one per server, empty at start-up), the session
// that owns it for one attempt, and the request step that answers the authority's fetch of
// "/.well-known/acme-challenge/{token}" over plain HTTP, ahead of every access check.
//
// The store is guarded by a plain mutex taken only for short, non-suspending sections, so
// request handlers on any thread may read it while the issuance task fills it. Only one
// attempt uses the store at a time: opening a session empties it, and releasing any
// session (finished, dropped on an error path, or destroyed with an abandoned attempt)
// empties it again.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>

#include "korvel/base/error.hpp"
#include "korvel/base/guarded.hpp"
#include "korvel/base/http/message.hpp"

namespace korvel::server::tls {

// Token to (domain, key authorisation). The domain is kept so that only a fetch naming it
// gets the answer.
using ChallengeStore = base::Guarded<std::map<std::string, std::pair<std::string, std::string>>>;

// Owns the challenge store for one issuance attempt; its release clears the store.
// Move-only; a moved-from session owns nothing.
class ChallengeSession {
 public:
  explicit ChallengeSession(std::shared_ptr<ChallengeStore> store);
  ChallengeSession(ChallengeSession&& other) noexcept;
  ChallengeSession& operator=(ChallengeSession&& other) noexcept;
  ChallengeSession(const ChallengeSession&) = delete;
  ChallengeSession& operator=(const ChallengeSession&) = delete;
  ~ChallengeSession();

  // The store the session owns; none after a move.
  ChallengeStore* store() const { return store_.get(); }

 private:
  void release() noexcept;

  std::shared_ptr<ChallengeStore> store_;
};

// Empties the store and returns the session that owns it. Never fails.
ChallengeSession begin_http_challenges(std::shared_ptr<ChallengeStore> store);

// Stores token -> (domain, key authorisation), replacing an earlier entry of the token.
// The token must be 1 to 256 base64url characters ("A"-"Z", "a"-"z", "0"-"9", "-", "_"),
// the key authorisation at most 1024 bytes and begin with the token and "."; otherwise
// nothing is stored and the result is "ACME_INVALID_HTTP_CHALLENGE" 503. The domain is
// stored as given.
base::Result<void> register_http_challenge(const ChallengeSession& session, std::string_view domain,
                                           std::string_view token,
                                           std::string_view key_authorization);

// Empties the store and releases the session.
void end_http_challenges(ChallengeSession session);

// Removes every entry of the store.
void clear_http_challenge_store(ChallengeStore& store);

// None when the path does not begin with "/.well-known/acme-challenge/"; otherwise the
// answer: 200 with the stored key authorisation (empty body for HEAD) for a GET or HEAD over
// plain HTTP without a query whose token is stored and whose `host` names the token's
// domain (port ignored), a bare 404 in every other case. `secure` is true for a request
// that came in over TLS; `target` is the request target as received.
std::optional<base::http::Response> serve_acme_challenge(ChallengeStore& store,
                                                         boost::beast::http::verb method,
                                                         std::string_view target,
                                                         const boost::beast::http::fields& headers,
                                                         bool secure);

}  // namespace korvel::server::tls

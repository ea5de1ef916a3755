/*
 * Keeps the answers to ACME HTTP challenges and serves them to the authority. Opening a session
 * empties the store, registering files each answer under its token together with its domain, and a
 * request is answered when both its token and its Host match an entry. Ending or destroying the
 * session empties the store again, so answers do not outlive it. The entries are reached through
 * the store's lock, as requests may arrive while a session changes them.
 */
#include "korvel/server/tls/http_challenge.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include "korvel/base/http/host.hpp"
#include "korvel/base/url.hpp"

namespace korvel::server::tls {
namespace {

namespace beast_http = boost::beast::http;

constexpr std::string_view kChallengePrefix = "/.well-known/acme-challenge/";
constexpr std::size_t kMaxTokenBytes = 256;
constexpr std::size_t kMaxKeyAuthorizationBytes = 1024;

bool is_base64url_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Neither '/' nor '.' is in this alphabet, so the first dot in a key authorization is the one that
// ends the token.
bool is_valid_token(std::string_view token) {
  if (token.empty() || token.size() > kMaxTokenBytes) return false;
  return std::ranges::all_of(token, is_base64url_byte);
}

// The authority fetches "http://{domain}/.well-known/...": the Host must name exactly the
// domain (a port is allowed and ignored), with nothing that a plain host cannot carry.
bool host_names_domain(const std::optional<base::Url>& url, const std::string& domain) {
  return url && *url->host == domain;
}

}  // namespace

ChallengeSession::ChallengeSession(std::shared_ptr<ChallengeStore> store)
    : store_(std::move(store)) {}

// The source is left without a store, so only the new owner clears it on release.
ChallengeSession::ChallengeSession(ChallengeSession&& other) noexcept
    : store_(std::exchange(other.store_, nullptr)) {}

ChallengeSession& ChallengeSession::operator=(ChallengeSession&& other) noexcept {
  if (this != &other) {
    // The session's present store is cleared before another is taken over. The self-check above
    // keeps a self-move from emptying and dropping its own store.
    release();
    store_ = std::exchange(other.store_, nullptr);
  }
  return *this;
}

ChallengeSession::~ChallengeSession() {
  release();
}

void ChallengeSession::release() noexcept {
  if (!store_) return;
  clear_http_challenge_store(*store_);
  store_.reset();
}

ChallengeSession begin_http_challenges(std::shared_ptr<ChallengeStore> store) {
  clear_http_challenge_store(*store);
  return ChallengeSession(std::move(store));
}

base::Result<void> register_http_challenge(const ChallengeSession& session, std::string_view domain,
                                           std::string_view token,
                                           std::string_view key_authorization) {
  const auto invalid = [] { return base::fail("ACME_INVALID_HTTP_CHALLENGE", 503); };
  if (!is_valid_token(token)) return invalid();
  if (key_authorization.size() > kMaxKeyAuthorizationBytes) return invalid();
  // The form must be the token, a dot, then the rest: for token "abc", "abc.xyz" passes while
  // "abc" and "abcd.xyz" do not. The size test comes first so that the index stays in range.
  if (!key_authorization.starts_with(token) || key_authorization.size() <= token.size() ||
      key_authorization[token.size()] != '.')
    return invalid();
  // A session that was moved from owns no store.
  if (session.store() == nullptr) return invalid();

  // Registering a token again replaces its earlier domain and answer.
  auto store = session.store()->lock();
  (*store)[std::string(token)] = {std::string(domain), std::string(key_authorization)};
  return {};
}

void end_http_challenges(ChallengeSession session) {
  if (session.store() != nullptr) clear_http_challenge_store(*session.store());
  // The session's release clears the store once more and finds it empty.
}

void clear_http_challenge_store(ChallengeStore& store) {
  store.lock()->clear();
}

// nullopt means the path is not a challenge path and the caller should handle the request; under
// the prefix, each mismatch gives a plain 404.
std::optional<base::http::Response> serve_acme_challenge(ChallengeStore& challenges,
                                                         boost::beast::http::verb method,
                                                         std::string_view target,
                                                         const boost::beast::http::fields& headers,
                                                         bool secure) {
  const std::size_t query_at = target.find('?');
  std::string_view path = target.substr(0, query_at);
  if (path.empty()) path = "/";
  if (!path.starts_with(kChallengePrefix)) return std::nullopt;

  const auto not_found = [] { return base::http::Response(beast_http::status::not_found); };
  // Answers go out on plain HTTP only, where the authority fetches them.
  if (secure) return not_found();
  if (method != beast_http::verb::get && method != beast_http::verb::head) return not_found();
  // Any query is refused, even a bare '?', although the path before it would match.
  if (query_at != std::string_view::npos) return not_found();

  const std::optional<base::Url> url = base::http::parse_host_header(headers, "http");
  // The token needs no check of its own: only valid tokens are registered, so an odd one finds
  // nothing.
  const std::string token(path.substr(kChallengePrefix.size()));

  std::string body;
  {
    // The lock covers just the lookup and the copy. The body has to be copied inside it, since
    // clearing the store would destroy the entry.
    auto store = challenges.lock();
    const auto found = store->find(token);
    if (found == store->end() || !host_names_domain(url, found->second.first)) return not_found();
    // HEAD gets the same status and headers with an empty body.
    if (method == beast_http::verb::get) body = found->second.second;
  }
  base::http::Response answer(beast_http::status::ok, std::move(body));
  answer.headers.set(beast_http::field::content_type, "text/plain; charset=utf-8");
  answer.headers.set(beast_http::field::cache_control, "no-store");
  answer.headers.set("x-content-type-options", "nosniff");
  return answer;
}

}  // namespace korvel::server::tls

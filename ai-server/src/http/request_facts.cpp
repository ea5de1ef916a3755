/*
 * Collects the facts about a request once and keeps them in its extension slot, so that the layers
 * handling it work from the same records snapshot and TLS state. The overload of request_facts
 * that takes the front fills the slot on first use. The readers that take only a const request
 * never fill it: before that first call they report no forwarding, a null snapshot or
 * AUTH_MISSING.
 */
#include "korvel/server/http/request_facts.hpp"

#include "korvel/base/http/host.hpp"
#include "korvel/server/security/text_helpers.hpp"
#include "korvel/server/tls/https_redirect.hpp"

namespace korvel::server::http {

namespace {

// Puts an HTTP/2 authority into `host` unless a `host` field names another host: false then.
bool fold_authority(base::http::Request& request) {
  const auto& authority = request.authority();
  if (!authority) return true;
  auto& header = request.header();
  const auto host = header.find(boost::beast::http::field::host);
  // The comparison ignores case: `host: Example.com` agrees with the authority `example.com`,
  // while another name returns false and leaves the header as it was.
  if (host != header.end() && !security::eq_ignore_ascii_case_long(host->value(), *authority))
    return false;
  if (base::http::visible_text(*authority)) header.set(boost::beast::http::field::host, *authority);
  return true;
}

}  // namespace

RequestFacts& request_facts(const FrontParts& front, base::http::Request& request) {
  if (auto* facts = std::any_cast<RequestFacts>(&request.extension())) return *facts;
  // This must come before the forwarding check below, which reads the header that this call may
  // change.
  const bool consistent = fold_authority(request);
  RequestFacts facts{front.core.snapshot(), front.tls_state.current(), false, consistent,
                     std::nullopt};
  if (!request.secure() && facts.tls) {
    facts.forwarded = tls::forwarded_https_request(**facts.tls, facts.records->settings.access,
                                                   request.peer(), request.header());
  }
  return request.extension().emplace<RequestFacts>(std::move(facts));
}

bool secure_request(const FrontParts& front, base::http::Request& request) {
  return request.secure() || request_facts(front, request).forwarded;
}

bool secure_request(const base::http::Request& request) {
  const auto* facts = std::any_cast<RequestFacts>(&request.extension());
  return request.secure() || (facts != nullptr && facts->forwarded);
}

std::shared_ptr<const core_state::Snapshot> front_snapshot(const base::http::Request& request) {
  const auto* facts = std::any_cast<RequestFacts>(&request.extension());
  return facts == nullptr ? nullptr : facts->records;
}

base::Result<Auth> auth_extractor(const base::http::Request& request) {
  const auto* facts = std::any_cast<RequestFacts>(&request.extension());
  // The caller is filled in only after admission, so the facts can exist while it is still empty.
  // That is a fault in the server's own order of calls, hence 500 and not 401.
  if (facts == nullptr || !facts->caller) return base::fail("AUTH_MISSING", 500);
  return *facts->caller;
}

}  // namespace korvel::server::http

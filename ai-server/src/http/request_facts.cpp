#include "korvel/server/http/request_facts.hpp"

#include "korvel/server/tls/https_redirect.hpp"

namespace korvel::server::http {

RequestFacts& request_facts(const FrontParts& front, base::http::Request& request) {
  if (auto* facts = std::any_cast<RequestFacts>(&request.extension())) return *facts;
  RequestFacts facts{front.core.snapshot(), front.tls_state.current(), false, std::nullopt};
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
  if (facts == nullptr || !facts->caller) return base::fail("AUTH_MISSING", 500);
  return *facts->caller;
}

}  // namespace korvel::server::http

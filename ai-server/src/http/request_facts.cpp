#include "korvel/server/http/request_facts.hpp"

#include "korvel/server/tls/https_redirect.hpp"

namespace korvel::server::http {

RequestFacts& request_facts(const state::AppState& state, base::http::Request& request) {
  if (auto* facts = std::any_cast<RequestFacts>(&request.extension())) return *facts;
  RequestFacts facts{state->tls_state.current(), false, std::nullopt};
  if (!request.secure() && facts.tls) {
    core::Access access;
    {
      auto records = state->records.lock();
      access = records->settings.access;
    }
    facts.forwarded =
        tls::forwarded_https_request(**facts.tls, access, request.peer(), request.header());
  }
  return request.extension().emplace<RequestFacts>(std::move(facts));
}

bool secure_request(const state::AppState& state, base::http::Request& request) {
  return request.secure() || request_facts(state, request).forwarded;
}

base::Result<Auth> auth_extractor(const base::http::Request& request) {
  const auto* facts = std::any_cast<RequestFacts>(&request.extension());
  if (facts == nullptr || !facts->caller) return base::fail("AUTH_MISSING", 500);
  return *facts->caller;
}

}  // namespace korvel::server::http

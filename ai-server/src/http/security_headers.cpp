#include "korvel/base/http/host.hpp"
#include "korvel/server/http/auth.hpp"
#include "korvel/server/http/front.hpp"
#include "korvel/server/tls/https_redirect.hpp"
#include "korvel/server/tls/state_file.hpp"

namespace korvel::server::http {
namespace {

namespace beast_http = boost::beast::http;
using base::http::Request;
using base::http::Response;

constexpr std::string_view content_security_policy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'";

// The host name the request was sent to ("https://" + Host read as a bare host), if any.
std::optional<std::string> request_host_name(const Request& request) {
  auto url = base::http::parse_host_header(request.header(), "https");
  if (!url) return std::nullopt;
  return std::move(*url->host);
}

// HSTS for a secure request under the configured domain; max-age 0 when HSTS is off, so
// browsers drop a policy they learned before.
std::optional<std::string> strict_transport_security(const state::AppState& state,
                                                     const std::optional<std::string>& host) {
  auto tls_state = tls::load_tls_state(state);
  if (!tls_state || !tls_state->config) return std::nullopt;
  const auto& config = *tls_state->config;
  if (!tls_state->enabled && config.mode != "reverse_proxy") return std::nullopt;
  if (!host || *host != config.domain) return std::nullopt;
  const std::uint64_t max_age = config.hsts_enabled ? config.hsts_max_age_seconds : 0;
  return "max-age=" + std::to_string(max_age);
}

}  // namespace

base::http::Handler security_headers(state::AppState state, base::http::Handler inner) {
  return [state = std::move(state),
          inner = std::move(inner)](Request& request) -> boost::asio::awaitable<Response> {
    const bool secure =
        request.secure() || tls::forwarded_https_request(state, request.peer(), request.header());
    std::optional<std::string> host = request_host_name(request);
    Response response = co_await inner(request);
    auto& headers = response.headers;
    headers.set("x-content-type-options", "nosniff");
    headers.set("referrer-policy", "no-referrer");
    headers.set("x-frame-options", "DENY");
    headers.set("content-security-policy", content_security_policy);
    headers.set("cache-control", "no-store");
    if (secure) {
      if (auto hsts = strict_transport_security(state, host)) {
        headers.set("strict-transport-security", *hsts);
      }
    }
    co_return response;
  };
}

}  // namespace korvel::server::http

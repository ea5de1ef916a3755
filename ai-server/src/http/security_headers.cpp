#include "korvel/base/http/host.hpp"
#include "korvel/server/http/front.hpp"
#include "korvel/server/http/request_facts.hpp"
#include "korvel/server/tls/https_redirect.hpp"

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
std::optional<std::string> strict_transport_security(const RequestFacts& facts,
                                                     const std::optional<std::string>& host) {
  if (!facts.tls) return std::nullopt;
  const tls::TlsConfig* config = tls::configuration_in_force(**facts.tls);
  if (config == nullptr || !host || *host != config->domain) return std::nullopt;
  const std::uint64_t max_age = config->hsts_enabled ? config->hsts_max_age_seconds : 0;
  return "max-age=" + std::to_string(max_age);
}

boost::asio::awaitable<Response> add_headers(Front front, const base::http::Handler& inner,
                                             Request& request) {
  // Learnt before the inner layers run: they read the same facts.
  const RequestFacts& facts = request_facts(*front, request);
  const bool secure = request.secure() || facts.forwarded;
  std::optional<std::string> hsts;
  if (secure && facts.host_consistent)
    hsts = strict_transport_security(facts, request_host_name(request));

  Response response = co_await inner(request);
  auto& headers = response.headers;
  headers.set("x-content-type-options", "nosniff");
  headers.set("referrer-policy", "no-referrer");
  headers.set("x-frame-options", "DENY");
  headers.set("content-security-policy", content_security_policy);
  headers.set("cache-control", "no-store");
  if (hsts) headers.set("strict-transport-security", *hsts);
  co_return response;
}

}  // namespace

base::http::Handler security_headers(Front front, base::http::Handler inner) {
  return [front = std::move(front),
          inner = std::move(inner)](Request& request) -> boost::asio::awaitable<Response> {
    return add_headers(front, inner, request);
  };
}

}  // namespace korvel::server::http

#include <algorithm>
#include <array>
#include <variant>

#include "korvel/base/text_case.hpp"
#include "korvel/base/url.hpp"
#include "korvel/server/console/pages.hpp"
#include "korvel/server/http/api_error.hpp"
#include "korvel/server/http/caller.hpp"
#include "korvel/server/http/front.hpp"
#include "korvel/server/http/request_facts.hpp"
#include "korvel/server/security/text_helpers.hpp"
#include "korvel/server/tls/http_challenge.hpp"
#include "korvel/server/tls/https_redirect.hpp"

namespace korvel::server::http {
namespace {

namespace beast_http = boost::beast::http;
using base::http::Request;
using base::http::Response;

bool is_state_changing(beast_http::verb method) {
  return method != beast_http::verb::get && method != beast_http::verb::head &&
         method != beast_http::verb::options;
}

std::optional<std::string_view> header_text(const Request& request, std::string_view name) {
  return base::http::header_text(request.header(), name);
}

// The host value of `host`: its parsed form, and the name to check (brackets removed,
// lower case); none when it is missing or not a bare host.
struct HostValue {
  base::Url url;
  std::string name;
};
std::optional<HostValue> parse_host_header(const Request& request) {
  auto url = base::http::parse_host_header(request.header(), "http");
  if (!url) return std::nullopt;
  std::string_view name = *url->host;
  while (!name.empty() && (name.front() == '[' || name.front() == ']'))
    name.remove_prefix(1);
  while (!name.empty() && (name.back() == '[' || name.back() == ']'))
    name.remove_suffix(1);
  std::string lowered = base::ascii_lower(name);
  return HostValue{std::move(*url), std::move(lowered)};
}

bool host_allowed(const FrontParts& front, const std::string& name, const tls::TlsState& tls_state,
                  const core::Settings& settings) {
  if (const auto* config = tls::configuration_in_force(tls_state); config && name == config->domain)
    return true;
  if (front.allowed_hosts.contains(name)) return true;
  return security::contains_ignore_ascii_case(settings.allowed_hosts, name);
}

// The origin must name this server as the browser reached it.
base::Result<void> check_origin(const Request& request, const HostValue& host, bool secure) {
  const auto& fields = request.header();
  if (fields.find("origin") == fields.end()) return {};
  auto text = header_text(request, "origin");
  if (!text) return base::fail("INVALID_ORIGIN", 400);
  auto origin = base::parse_url(*text);
  if (!origin) return base::fail("INVALID_ORIGIN", 400);
  const std::string_view scheme = secure ? "https" : "http";
  const std::uint16_t port = host.url.port ? *host.url.port : (secure ? 443 : 80);
  const auto origin_port = origin->port_or_default();
  if (!origin->host || *origin->host != *host.url.host || !origin_port || *origin_port != port ||
      origin->scheme != scheme) {
    return base::fail("INVALID_ORIGIN", 403);
  }
  return {};
}

// A cross-site request passes only as a browser's navigation to a console page.
base::Result<void> check_fetch_site(const Request& request, std::string_view path) {
  if (header_text(request, "sec-fetch-site") != std::optional<std::string_view>("cross-site"))
    return {};
  const auto method = request.method();
  const bool navigation =
      (method == beast_http::verb::get || method == beast_http::verb::head) &&
      console::is_console_page(path) &&
      header_text(request, "sec-fetch-mode") == std::optional<std::string_view>("navigate") &&
      header_text(request, "sec-fetch-dest") == std::optional<std::string_view>("document");
  if (!navigation) return base::fail("INVALID_ORIGIN", 403);
  return {};
}

bool is_exempt_from_maintenance(beast_http::verb method, std::string_view path) {
  if (path == "/api/v1/security/login" || path == "/api/v1/security/logout") return true;
  if (method != beast_http::verb::delete_) return false;
  constexpr std::array prefixes{"/api/v1/jobs/", "/api/v1/admin/jobs/", "/api/v1/updates/",
                                "/api/v1/operations/"};
  return std::ranges::any_of(prefixes,
                             [&](std::string_view prefix) { return path.starts_with(prefix); });
}

// The media type a state-changing request must carry, or none when exempt.
std::optional<std::string_view> expected_media_type(beast_http::verb method,
                                                    std::string_view path) {
  if (!is_state_changing(method)) return std::nullopt;
  if (method == beast_http::verb::delete_ && path.starts_with("/v1/files/")) {
    const std::string_view rest = path.substr(10);
    if (!rest.empty() && rest.find('/') == std::string_view::npos) return std::nullopt;
  }
  if (method == beast_http::verb::post && path == "/v1/files") return "multipart/form-data";
  return "application/json";
}

base::Result<void> check_media_type(const Request& request, std::string_view path) {
  const auto expected = expected_media_type(request.method(), path);
  if (!expected) return {};
  auto content_type = header_text(request, "content-type");
  const auto media =
      content_type ? content_type->substr(0, content_type->find(';')) : std::string_view();
  if (content_type && media == *expected) return {};
  return base::fail(*expected == "application/json" ? "JSON_REQUIRED" : "MULTIPART_REQUIRED", 415);
}

// A plain-text 4xx answer of the framework becomes the JSON error body.
Response rewrite_plain_client_error(Response response) {
  const auto status = static_cast<unsigned>(response.status);
  if (status < 400 || status > 499) return response;
  auto found = response.headers.find(beast_http::field::content_type);
  if (found != response.headers.end()) {
    auto text = visible_text(found->value());
    if (text && text->size() >= 16 && text->starts_with("application/json")) return response;
  }
  std::string_view code = "INVALID_REQUEST";
  if (status == 405) code = "METHOD_NOT_ALLOWED";
  if (status == 413) code = "BODY_TOO_LARGE";
  Response rewritten =
      api_error_response(base::Error{std::string(code), static_cast<std::uint16_t>(status)});
  // HTTP requires a 405 to say which methods the path serves.
  if (auto allow = response.headers.find(beast_http::field::allow);
      status == 405 && allow != response.headers.end()) {
    rewritten.headers.set(beast_http::field::allow, allow->value());
  }
  return rewritten;
}

// The checks that need no waiting, in the order the refusals must come: an answer of its own
// (an ACME challenge, an HTTPS redirect), a refusal, or the caller to let through.
using Admission = std::variant<Response, Auth>;

base::Result<Admission> admit(const FrontParts& front, Request& request, std::string_view path) {
  const RequestFacts& facts = request_facts(front, request);
  const core_state::Snapshot& records = *facts.records;
  // An HTTP/2 authority must be a visible text and name the host `host` names.
  if (const auto& authority = request.authority();
      authority && (!facts.host_consistent || !visible_text(*authority)))
    return base::fail("INVALID_HOST", 400);
  // Local access: only this machine may call; an unknown peer counts as a remote one.
  if (records.settings.access == core::Access::local && !is_loopback(request.peer()))
    return base::fail("LOCAL_ONLY", 403);

  if (auto challenge =
          tls::serve_acme_challenge(front.challenges, request.method(), request.target(),
                                    request.header(), request.secure())) {
    return Admission(std::move(*challenge));
  }

  if (!facts.tls) return std::unexpected(facts.tls.error());
  const tls::TlsState& tls_state = **facts.tls;

  const auto host = parse_host_header(request);
  if (!host) return base::fail("INVALID_HOST", 400);
  if (!host_allowed(front, host->name, tls_state, records.settings))
    return base::fail("INVALID_HOST", 400);

  const bool secure = request.secure() || facts.forwarded;
  auto redirect = KORVEL_TRY(
      tls::enforce_https_redirect(tls_state, secure, request.method(), request.target()));
  if (redirect) return Admission(std::move(*redirect));

  KORVEL_TRY(check_origin(request, *host, secure));
  KORVEL_TRY(check_fetch_site(request, path));
  KORVEL_TRY(check_media_type(request, path));
  return Admission(
      KORVEL_TRY(resolve_caller(request.header(), request.peer(), front, records,
                                is_state_changing(request.method()), facts.forwarded)));
}

// State-changing requests other than the exempt ones are refused during an update, and
// those of the administration wait while an update holds the maintenance gate.
boost::asio::awaitable<base::Result<base::AsyncRwLock::SharedGuard>> maintenance_hold(
    const FrontParts& front, const Request& request, std::string_view path) {
  base::AsyncRwLock::SharedGuard hold;
  const auto method = request.method();
  if (!is_state_changing(method) || is_exempt_from_maintenance(method, path)) co_return hold;
  // The flags as they stand now, not as the request first read them: the gate may have made
  // it wait.
  if (path.starts_with("/api/v1/") && !path.starts_with("/api/v1/jobs")) {
    if (front.core.snapshot()->storage_busy) co_return base::fail("COMPONENT_STORAGE_BUSY", 503);
    hold = co_await front.update_gate.lock_shared();
  }
  if (front.update_pending.load() && front.core.snapshot()->maintenance)
    co_return base::fail("SERVER_UPDATING", 503);
  co_return hold;
}

boost::asio::awaitable<Response> guard(Front front, const base::http::Handler& inner,
                                       Request& request) {
  const std::string_view path = request.path().empty() ? "/" : request.path();
  auto admitted = admit(*front, request, path);
  if (!admitted) co_return api_error_response(admitted.error());
  if (auto* own = std::get_if<Response>(&*admitted)) co_return std::move(*own);

  auto hold = co_await maintenance_hold(*front, request, path);
  if (!hold) co_return api_error_response(hold.error());

  request_facts(*front, request).caller = std::move(std::get<Auth>(*admitted));
  Response response = co_await inner(request);
  *hold = {};
  co_return rewrite_plain_client_error(std::move(response));
}

}  // namespace

base::http::Handler request_guard(Front front, base::http::Handler inner) {
  return [front = std::move(front),
          inner = std::move(inner)](Request& request) -> boost::asio::awaitable<Response> {
    return guard(front, inner, request);
  };
}

}  // namespace korvel::server::http

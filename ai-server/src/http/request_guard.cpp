#include <algorithm>
#include <array>

#include "korvel/base/url.hpp"
#include "korvel/server/admin/console_pages.hpp"
#include "korvel/server/http/api_error.hpp"
#include "korvel/server/http/caller.hpp"
#include "korvel/server/http/front.hpp"
#include "korvel/server/security/text_helpers.hpp"
#include "korvel/server/tls/http_challenge.hpp"
#include "korvel/server/tls/https_redirect.hpp"
#include "korvel/server/tls/state_file.hpp"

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
  const auto& fields = request.header();
  auto found = fields.find(name);
  if (found == fields.end()) return std::nullopt;
  return visible_text(found->value());
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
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
  std::string lowered = ascii_lower(name);
  return HostValue{std::move(*url), std::move(lowered)};
}

bool host_allowed(const state::AppState& state, const std::string& name,
                  const tls::TlsState& tls_state, const core::Settings& settings) {
  if (tls_state.config && name == tls_state.config->domain &&
      (tls_state.enabled || tls_state.config->mode == "reverse_proxy")) {
    return true;
  }
  if (state->allowed_hosts.contains(name)) return true;
  return std::ranges::any_of(settings.allowed_hosts, [&](const std::string& allowed) {
    return security::eq_ignore_ascii_case_long(allowed, name);
  });
}

// Step 7: the origin must name this server as the browser reached it.
std::optional<base::Error> check_origin(const Request& request, const HostValue& host,
                                        bool secure) {
  const auto& fields = request.header();
  if (fields.find("origin") == fields.end()) return std::nullopt;
  auto text = header_text(request, "origin");
  if (!text) return api_error_400("INVALID_ORIGIN");
  auto origin = base::parse_url(*text);
  if (!origin) return api_error_400("INVALID_ORIGIN");
  const std::string_view scheme = secure ? "https" : "http";
  const std::uint16_t port = host.url.port ? *host.url.port : (secure ? 443 : 80);
  const auto origin_port = origin->port_or_default();
  if (!origin->host || *origin->host != *host.url.host || !origin_port || *origin_port != port ||
      origin->scheme != scheme) {
    return api_error_with_status(403, "INVALID_ORIGIN");
  }
  return std::nullopt;
}

bool is_exempt_from_maintenance(beast_http::verb method, std::string_view path) {
  if (path == "/api/v1/security/login" || path == "/api/v1/security/logout") return true;
  if (method != beast_http::verb::delete_) return false;
  constexpr std::array prefixes{"/api/v1/jobs/", "/api/v1/admin/jobs/", "/api/v1/updates/",
                                "/api/v1/operations/"};
  return std::ranges::any_of(prefixes,
                             [&](std::string_view prefix) { return path.starts_with(prefix); });
}

// Step 9: the media type a state-changing request must carry, or none when exempt.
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

// Step 15: a plain-text 4xx answer of the framework becomes the JSON error body.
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
      api_error_response(api_error_with_status(static_cast<std::uint16_t>(status), code));
  // HTTP requires a 405 to say which methods the path serves.
  if (auto allow = response.headers.find(beast_http::field::allow);
      status == 405 && allow != response.headers.end()) {
    rewritten.headers.set(beast_http::field::allow, allow->value());
  }
  return rewritten;
}

boost::asio::awaitable<Response> guard(state::AppState state, const base::http::Handler& inner,
                                       Request& request) {
  const auto method = request.method();
  const std::string_view path = request.path().empty() ? "/" : request.path();
  const bool state_changing = is_state_changing(method);

  // Local access: only this machine may call; an unknown peer counts as a remote one.
  {
    bool local = false;
    {
      auto records = state->records.lock();
      local = records->settings.access == core::Access::local;
    }
    if (local && !is_loopback(request.peer())) {
      co_return api_error_response(api_error_with_status(403, "LOCAL_ONLY"));
    }
  }

  if (auto challenge = tls::serve_acme_challenge(state, method, request.target(), request.header(),
                                                 request.secure())) {
    co_return std::move(*challenge);
  }

  auto host = parse_host_header(request);
  if (!host) co_return api_error_response(api_error_400("INVALID_HOST"));
  {
    auto records = state->records.lock();
    auto tls_state = tls::load_tls_state(state);
    if (!tls_state) co_return api_error_response(tls_state.error());
    if (!host_allowed(state, host->name, *tls_state, records->settings)) {
      co_return api_error_response(api_error_400("INVALID_HOST"));
    }
  }

  const bool forwarded =
      !request.secure() && tls::forwarded_https_request(state, request.peer(), request.header());
  const bool secure = request.secure() || forwarded;
  {
    auto redirect = tls::enforce_https_redirect(state, secure, method, request.target());
    if (!redirect) co_return api_error_response(redirect.error());
    if (*redirect) co_return std::move(**redirect);
  }

  if (auto refused = check_origin(request, *host, secure)) {
    co_return api_error_response(*refused);
  }

  if (header_text(request, "sec-fetch-site") == std::optional<std::string_view>("cross-site")) {
    const bool navigation =
        (method == beast_http::verb::get || method == beast_http::verb::head) &&
        admin::is_console_page(path) &&
        header_text(request, "sec-fetch-mode") == std::optional<std::string_view>("navigate") &&
        header_text(request, "sec-fetch-dest") == std::optional<std::string_view>("document");
    if (!navigation) co_return api_error_response(api_error_with_status(403, "INVALID_ORIGIN"));
  }

  if (auto expected = expected_media_type(method, path)) {
    auto content_type = header_text(request, "content-type");
    const auto media =
        content_type ? content_type->substr(0, content_type->find(';')) : std::string_view();
    if (!content_type || media != *expected) {
      co_return api_error_response(api_error_with_status(
          415, *expected == "application/json" ? "JSON_REQUIRED" : "MULTIPART_REQUIRED"));
    }
  }

  auto caller = resolve_caller(request.header(), request.peer(), state, state_changing, forwarded);
  if (!caller) co_return api_error_response(caller.error());

  const bool exempt = is_exempt_from_maintenance(method, path);
  base::AsyncRwLock::SharedGuard maintenance_hold;
  if (state_changing && !exempt && path.starts_with("/api/v1/") &&
      !path.starts_with("/api/v1/jobs")) {
    {
      auto records = state->records.lock();
      if (records->storage_busy)
        co_return api_error_response(api_error_503("COMPONENT_STORAGE_BUSY"));
    }
    maintenance_hold = co_await state->update_gate.lock_shared();
  }
  if (state_changing && !exempt && state->update_pending.load()) {
    auto records = state->records.lock();
    if (records->maintenance) co_return api_error_response(api_error_503("SERVER_UPDATING"));
  }

  request.extension() = std::move(*caller);
  Response response = co_await inner(request);
  maintenance_hold = {};
  co_return rewrite_plain_client_error(std::move(response));
}

}  // namespace

base::http::Handler request_guard(state::AppState state, base::http::Handler inner) {
  return [state = std::move(state),
          inner = std::move(inner)](Request& request) -> boost::asio::awaitable<Response> {
    return guard(state, inner, request);
  };
}

base::Result<Auth> auth_extractor(const base::http::Request& request) {
  if (const auto* caller = std::any_cast<Auth>(&request.extension())) return *caller;
  return base::fail("AUTH_MISSING", 500);
}

}  // namespace korvel::server::http

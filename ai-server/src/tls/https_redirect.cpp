/*
 * Decides what happens to plain HTTP requests once TLS is enabled, and whether a request relayed
 * by a local reverse proxy counts as HTTPS. Both rest on canonical_url: clients are sent to that
 * address, and a relayed request must name it in its Host header.
 */
#include "korvel/server/tls/https_redirect.hpp"

#include <string>
#include <utility>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include "korvel/base/http/host.hpp"
#include "korvel/base/http/peer.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/console/pages.hpp"

namespace korvel::server::tls {
namespace {

namespace beast_http = boost::beast::http;

std::string_view view_of(boost::beast::string_view text) {
  return {text.data(), text.size()};
}

std::string https_required_body(const std::string& url) {
  base::json::TextWriter out(base::json::Layout::compact);
  out.begin_object();
  out.key("error");
  out.begin_object();
  out.key("code");
  out.string("HTTPS_REQUIRED");
  out.key("canonical_url");
  out.string(url);
  out.end_object();
  out.end_object();
  return out.take();
}

}  // namespace

std::string canonical_url(const TlsConfig& config) {
  const std::uint16_t port = config.public_https_port.value_or(config.https_port);
  std::string url = "https://" + config.domain;
  if (port != 443) url += ":" + std::to_string(port);
  return url;
}

// Reverse proxy mode counts even while enabled is false. The pointer leads into the given state
// and is valid only as long as its config is.
const TlsConfig* configuration_in_force(const TlsState& state) {
  if (!state.config) return nullptr;
  if (!state.enabled && state.config->mode != TlsMode::reverse_proxy) return nullptr;
  return &*state.config;
}

// The match is exact: on port 443, "example.com" passes for that domain but "example.com:443" does
// not.
bool host_matches_canonical_url(const TlsConfig& config, std::string_view host) {
  return canonical_url(config) == "https://" + std::string(host);
}

bool forwarded_https_request(const TlsState& state, core::Access access,
                             const std::optional<boost::asio::ip::address>& peer,
                             const boost::beast::http::fields& headers) {
  if (!state.config || state.config->mode != TlsMode::reverse_proxy) return false;
  // Any client can send X-Forwarded-Proto, so it is believed only from a loopback peer with local
  // access.
  if (!peer || !base::http::is_loopback(*peer)) return false;
  if (access != core::Access::local) return false;
  const auto proto = headers.find("x-forwarded-proto");
  if (proto == headers.end() || view_of(proto->value()) != "https") return false;
  const auto host = headers.find(beast_http::field::host);
  if (host == headers.end()) return false;
  const std::string_view host_text = view_of(host->value());
  if (!base::http::visible_text(host_text)) return false;
  return host_matches_canonical_url(*state.config, host_text);
}

// An empty optional lets the request go on, a response is to be sent in its place, and an error
// means TLS is enabled without a configuration.
RedirectOutcome enforce_https_redirect(const TlsState& tls, bool secure,
                                       boost::beast::http::verb method, std::string_view target) {
  if (secure || !tls.enabled) return std::optional<base::http::Response>();
  if (!tls.config) return base::fail("TLS_LOCAL_CONFIGURATION_REQUIRED", 503);
  const std::string url = canonical_url(*tls.config);

  const std::string_view path = target.substr(0, target.find('?'));
  const bool navigation = method == beast_http::verb::get || method == beast_http::verb::head;
  if (navigation && console::is_console_page(path)) {
    base::http::Response redirect(beast_http::status::temporary_redirect);
    // The whole target is kept, so "/page?x=1" arrives with its query.
    const std::string location = url + std::string(target.empty() ? "/" : target);
    redirect.headers.set(beast_http::field::location, location);
    return std::optional<base::http::Response>(std::move(redirect));
  }

  // Everything else gets a 426 instead of a redirect, with the address in both the JSON body and
  // the Location header.
  base::http::Response refusal(beast_http::status::upgrade_required, https_required_body(url),
                               "application/json");
  refusal.headers.set(beast_http::field::location, url);
  return std::optional<base::http::Response>(std::move(refusal));
}

}  // namespace korvel::server::tls

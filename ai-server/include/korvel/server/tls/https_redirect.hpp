// Whether a plain-HTTP request counts as HTTPS (a trusted local reverse proxy ended TLS for
// it) and what a plain-HTTP request gets once HTTPS is switched on: a redirect for console
// pages, a refusal naming the HTTPS address for everything else. A request that came in
// over the HTTPS listener is marked by `Request::secure()` of the HTTP core; no header can
// set that mark.
//
// Pure functions of the stored state the caller read for the request; any thread may call
// them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>

#include "korvel/base/error.hpp"
#include "korvel/base/http/message.hpp"
#include "korvel/core/settings.hpp"
#include "korvel/server/tls/config.hpp"
#include "korvel/server/tls/state.hpp"

namespace korvel::server::tls {

// "https://domain" when the public port (`public_https_port`, else `https_port`) is 443,
// else "https://domain:port". Never ends with "/".
std::string canonical_url(const TlsConfig& config);

// The configuration the front goes by: the stored one while HTTPS is on, or while it names a
// local reverse proxy (which serves HTTPS for the server even while its own is off); else null.
const TlsConfig* configuration_in_force(const TlsState& state);

// True when "https://" followed by `host` equals canonical_url(config) byte for byte.
bool host_matches_canonical_url(const TlsConfig& config, std::string_view host);

// True only for a request that the local reverse proxy forwarded after ending TLS: stored
// mode "reverse_proxy", a loopback peer (127.0.0.0/8 or ::1; an IPv4 address in IPv6 form
// does not count), access "local", the first `x-forwarded-proto` exactly "https", and a
// `host` that names the canonical address. `access` is the settings' access mode.
bool forwarded_https_request(const TlsState& state, core::Access access,
                             const std::optional<boost::asio::ip::address>& peer,
                             const boost::beast::http::fields& headers);

// None: let the request through. A response: the finished answer (307 to the HTTPS address
// for a GET or HEAD of a console page, else 426 "HTTPS_REQUIRED" with the address). An
// error: HTTPS is on without a configuration ("TLS_LOCAL_CONFIGURATION_REQUIRED" 503); the
// caller renders it.
using RedirectOutcome = base::Result<std::optional<base::http::Response>>;

// `target` is the request target as received (path and query).
RedirectOutcome enforce_https_redirect(const TlsState& state, bool secure,
                                       boost::beast::http::verb method, std::string_view target);

}  // namespace korvel::server::tls

// Proxies for the outbound client, as the caller names them (ClientOptions::proxies): an
// "http://" proxy takes https requests through a CONNECT tunnel and http requests in absolute
// form, a "socks5://" proxy (names resolved here) or a "socks5h://" one (names resolved by
// the proxy) takes both, with no authentication or with the user name and password of its
// URL. User information of an http proxy goes to the proxy alone, as Basic
// "Proxy-Authorization". A proxy named in another form is never passed by: a request that
// would go through it fails with PROXY_FAILED. Loopback targets (localhost, 127.0.0.0/8,
// ::1) always go direct, whatever NO_PROXY says: a local server's credentials stay on the
// machine. The functions are pure, but for the one that reads the environment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/base/error.hpp"
#include "korvel/base/url.hpp"

namespace korvel::base::http {

// Empty texts are unset. A proxy without "://" is an http one.
struct ProxySettings {
  std::string http_proxy;   // for http URLs
  std::string https_proxy;  // for https URLs
  std::string all_proxy;    // for either, when its own is unset
  // Hosts reached directly: entries separated by commas or blanks; "*" for every host; a
  // domain ("example.com", ".example.com", "*.example.com") covering its subdomains; an
  // address or a range ("10.0.0.0/8", "fd00::/8"); any of them may end in ":port" (IPv6
  // in brackets then) to cover that port alone. Compared without case.
  std::string no_proxy;

  bool empty() const { return http_proxy.empty() && https_proxy.empty() && all_proxy.empty(); }
};

// HTTP_PROXY, HTTPS_PROXY, ALL_PROXY and NO_PROXY, each in its lower-case form when that is
// set and not empty, else in its upper-case form.
ProxySettings proxy_settings_from_environment();

struct Proxy {
  enum class Kind { http, socks5, socks5h };
  Kind kind = Kind::http;
  std::string host;  // an IPv6 address without brackets
  std::uint16_t port = 0;
  bool has_credentials = false;
  std::string username;  // percent-decoded
  std::string password;
};

// PROXY_FAILED for a text that is no proxy URL of the kinds above (another scheme, no host,
// a path, query or fragment, SOCKS credentials over 255 bytes). Default ports: 80 for http,
// 1080 for SOCKS.
Result<Proxy> parse_proxy(std::string_view text);

// localhost, 127.0.0.0/8, ::1 and ::ffff:127.0.0.0/104; `host` as a Url serialises it.
bool is_loopback_host(std::string_view host);

// Whether `no_proxy` sends `target` (an http or https URL) direct.
bool bypasses_proxy(std::string_view no_proxy, const Url& target);

// The proxy `target` goes through: none for direct, PROXY_FAILED when its proxy is unusable.
Result<std::optional<Proxy>> choose_proxy(const ProxySettings& settings, const Url& target);

// The Basic credentials an http proxy is sent.
std::string proxy_authorization(const Proxy& proxy);

}  // namespace korvel::base::http

/*
 * Decides which proxy, if any, a request to a target URL goes through. choose_proxy() leads: it
 * rules out loopback targets and those on the bypass list, picks the setting for the target's
 * scheme, and parses only that one, so a malformed setting matters only to targets that would use
 * it. The bypass list is matched entry by entry, addresses by their bits and names by whole
 * labels. Nothing is cached: the environment is read into a ProxySettings that the caller passes
 * in.
 */
#include "korvel/base/http/proxy.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include <boost/asio/ip/address.hpp>

#include "korvel/base/crypto/base64.hpp"
#include "korvel/base/percent_decoding.hpp"
#include "korvel/base/text_case.hpp"

namespace korvel::base::http {

namespace {

namespace ip = boost::asio::ip;

std::string environment_value(const char* lower, const char* upper) {
  // The lower-case name wins, and a variable that is set but empty counts as unset, so the
  // upper-case one is tried next.
  for (const char* name : {lower, upper})
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') return value;
  return {};
}

std::string without_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return std::string(host);
}

std::optional<ip::address> address_of(std::string_view host) {
  boost::system::error_code error;
  const auto address = ip::make_address(without_brackets(host), error);
  if (error) return std::nullopt;
  return address;
}

// Whether `address` lies in `network`/`prefix` (the whole address without a prefix).
bool in_range(const ip::address& address, const ip::address& network,
              std::optional<unsigned> prefix) {
  // Prefix lengths mean different things in the two families, so a mixed pair does not match, not
  // even an IPv4-mapped IPv6 address against an IPv4 network.
  if (address.is_v4() != network.is_v4()) return false;
  const auto bytes_of = [](const ip::address& a) {
    std::array<unsigned char, 16> out{};
    if (a.is_v4()) {
      const auto v4 = a.to_v4().to_bytes();
      std::copy(v4.begin(), v4.end(), out.begin());
    } else {
      out = a.to_v6().to_bytes();
    }
    return out;
  };
  const unsigned bits = address.is_v4() ? 32 : 128;
  const unsigned length = prefix.value_or(bits);
  // The entry parser allows prefixes up to 128 for both families; this turns away an IPv4 "/33"
  // and keeps the reads below inside the address.
  if (length > bits) return false;
  const auto a = bytes_of(address);
  const auto n = bytes_of(network);
  for (unsigned i = 0; i < length / 8; ++i)
    if (a[i] != n[i]) return false;
  // Must return here for whole-byte prefixes: with /128 the next step would index byte 16 of a
  // 16-byte array.
  if (length % 8 == 0) return true;
  const unsigned char mask = static_cast<unsigned char>(0xFF << (8 - length % 8));
  return (a[length / 8] & mask) == (n[length / 8] & mask);
}

std::optional<unsigned> parse_number(std::string_view text, unsigned max) {
  // Five digits keep the value at 99999 or less, so the sum cannot overflow before it is checked
  // against max.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

std::string_view without_trailing_dot(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return host;
}

// One NO_PROXY entry against the target's host (as serialised, lower case) and port.
bool entry_matches(std::string_view entry, std::string_view host, std::uint16_t port) {
  if (entry == "*") return true;
  // A port at the end: after "]" for IPv6, after the single ":" otherwise (an IPv6 address
  // without brackets has several and no port).
  std::optional<unsigned> wanted_port;
  if (entry.starts_with('[')) {
    const auto close = entry.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = entry.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      wanted_port = parse_number(rest.substr(1), 65535);
      if (!wanted_port) return false;
    }
    // The range, if any, stays inside the brackets' reach: "[fd00::]/8" is not a form.
    entry = entry.substr(1, close - 1);
  } else if (const auto colon = entry.rfind(':');
             colon != std::string_view::npos && entry.find(':') == colon) {
    wanted_port = parse_number(entry.substr(colon + 1), 65535);
    if (!wanted_port) return false;
    entry = entry.substr(0, colon);
  }
  // An entry without a port matches the target on every port.
  if (wanted_port && *wanted_port != port) return false;

  const auto target_address = address_of(host);
  std::string_view network_text = entry;
  std::optional<unsigned> prefix;
  if (const auto slash = entry.find('/'); slash != std::string_view::npos) {
    network_text = entry.substr(0, slash);
    prefix = parse_number(entry.substr(slash + 1), 128);
    if (!prefix) return false;
  }
  // An address entry is settled here by value, so different spellings of one IPv6 address match. A
  // target given by name is not resolved, and does not match.
  if (const auto network = address_of(network_text))
    return target_address && in_range(*target_address, *network, prefix);
  if (prefix || target_address) return false;

  std::string_view domain = entry;
  // "*.example.com", ".example.com" and "example.com" come out the same, and each also matches
  // example.com itself.
  if (domain.starts_with("*.")) domain.remove_prefix(2);
  if (domain.starts_with('.')) domain.remove_prefix(1);
  domain = without_trailing_dot(domain);
  host = without_trailing_dot(host);
  // Entries such as "." or "*." have nothing left by now and match no host.
  if (domain.empty()) return false;
  if (host == domain) return true;
  // The byte before the suffix must be a dot: for "example.com", "api.example.com" has one at
  // index 3, while "badexample.com" has "d" at index 2 and fails.
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

ProxySettings proxy_settings_from_environment() {
  return ProxySettings{
      .http_proxy = environment_value("http_proxy", "HTTP_PROXY"),
      .https_proxy = environment_value("https_proxy", "HTTPS_PROXY"),
      .all_proxy = environment_value("all_proxy", "ALL_PROXY"),
      .no_proxy = environment_value("no_proxy", "NO_PROXY"),
  };
}

Result<Proxy> parse_proxy(std::string_view text) {
  std::string full(text);
  // A bare "proxy:3128" is read as an HTTP proxy; without the added scheme, "proxy" could be taken
  // for one.
  if (full.find("://") == std::string::npos) full = "http://" + full;
  const auto url = parse_url(full);
  if (!url || !url->host || url->host->empty() || url->opaque_path || url->query || url->fragment ||
      !(url->path.empty() || url->path == "/"))
    return fail("PROXY_FAILED");
  Proxy proxy;
  if (url->scheme == "http")
    proxy.kind = Proxy::Kind::http;
  else if (url->scheme == "socks5")
    proxy.kind = Proxy::Kind::socks5;
  else if (url->scheme == "socks5h")
    proxy.kind = Proxy::Kind::socks5h;
  else
    return fail("PROXY_FAILED");
  // A SOCKS host is an opaque host: percent-encoded bytes stay encoded in it.
  proxy.host =
      without_brackets(proxy.kind == Proxy::Kind::http ? *url->host : percent_decode(*url->host));
  if (proxy.host.empty()) return fail("PROXY_FAILED");
  // Without a port in the text, HTTP proxies get 80 and both SOCKS kinds 1080.
  proxy.port = url->port ? *url->port : (proxy.kind == Proxy::Kind::http ? 80 : 1080);
  proxy.has_credentials = !url->username.empty() || !url->password.empty();
  proxy.username = percent_decode(url->username);
  proxy.password = percent_decode(url->password);
  // The SOCKS sub-negotiation carries each in one length byte.
  if (proxy.kind != Proxy::Kind::http &&
      (proxy.username.size() > 255 || proxy.password.size() > 255 ||
       (proxy.has_credentials && proxy.username.empty())))
    return fail("PROXY_FAILED");
  return proxy;
}

bool is_loopback_host(std::string_view host) {
  if (without_trailing_dot(host) == "localhost") return true;
  const auto address = address_of(host);
  if (!address) return false;
  if (address->is_loopback()) return true;
  return address->is_v6() && address->to_v6().is_v4_mapped() &&
         ip::make_address_v4(ip::v4_mapped, address->to_v6()).is_loopback();
}

bool bypasses_proxy(std::string_view no_proxy, const Url& target) {
  if (!target.host) return false;
  const std::string host = ascii_lower(*target.host);
  // Port 0 stands in when the scheme has no known default; entries that name an ordinary port then
  // do not match.
  const std::uint16_t port = target.port_or_default().value_or(0);
  // Entries are views into this lowered copy, which must outlive the loop; host is lowered as well
  // because entry_matches() compares exactly.
  const std::string list = ascii_lower(no_proxy);
  std::size_t at = 0;
  while (at < list.size()) {
    const std::size_t end = list.find_first_of(", \t", at);
    const std::string_view entry =
        std::string_view(list).substr(at, end == std::string::npos ? std::string::npos : end - at);
    // Separators in a row, as in "a, b", leave an empty entry between them, which is skipped.
    if (!entry.empty() && entry_matches(entry, host, port)) return true;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return false;
}

Result<std::optional<Proxy>> choose_proxy(const ProxySettings& settings, const Url& target) {
  if (settings.empty() || !target.host || is_loopback_host(*target.host)) return std::nullopt;
  if (bypasses_proxy(settings.no_proxy, target)) return std::nullopt;
  // Any scheme other than https uses the http_proxy setting; all_proxy is only the fallback when
  // the scheme's own setting is empty.
  const std::string& own = target.scheme == "https" ? settings.https_proxy : settings.http_proxy;
  const std::string& chosen = own.empty() ? settings.all_proxy : own;
  if (chosen.empty()) return std::nullopt;
  auto proxy = KORVEL_TRY(parse_proxy(chosen));
  return std::optional<Proxy>(std::move(proxy));
}

// Does not look at has_credentials: with both parts empty it still encodes a bare ":".
std::string proxy_authorization(const Proxy& proxy) {
  return "Basic " + crypto::base64_encode(proxy.username + ":" + proxy.password);
}

}  // namespace korvel::base::http

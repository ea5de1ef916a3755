/*
 * Checks a TLS configuration and reports the first broken rule as an error code with status 400.
 * validate_tls_config tests the rules shared by all modes first and then branches by mode, with
 * letsencrypt asking for the most. Only the form of the values is tested: no file is opened and no
 * name is looked up.
 */
#include "korvel/server/tls/validation.hpp"

#include <boost/asio/ip/address.hpp>

namespace korvel::server::tls {
namespace {

bool is_absolute_file(const std::optional<std::string>& path) {
  return path && !path->empty() && path->front() == '/';
}

// Upper case is refused, not converted. The test for an empty label also catches a leading dot and
// two dots in a row.
bool label_ok(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (const char c : label) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool dns_ok(const TlsConfig& config, const DnsConfig& dns) {
  if (dns.provider != "cloudflare" && dns.provider != "ovh") return false;
  if (!is_valid_domain_name(dns.zone)) return false;
  const std::string_view domain = config.domain;
  // The dot before the zone must be there: for zone example.com, a.example.com has it at index 13
  // - 11 - 1 = 1, while badexample.com has a d at index 2 and is refused.
  const bool in_zone =
      domain == dns.zone || (domain.size() > dns.zone.size() && domain.ends_with(dns.zone) &&
                             domain[domain.size() - dns.zone.size() - 1] == '.');
  if (!in_zone) return false;
  if (dns.credentials_file.empty() || dns.credentials_file.front() != '/') return false;
  return dns.propagation_seconds >= 10 && dns.propagation_seconds <= 900;
}

}  // namespace

bool is_valid_domain_name(std::string_view name) {
  // At least one dot is required, so localhost is refused.
  if (name.size() > 253 || name.find('.') == std::string_view::npos || name.ends_with('.')) {
    return false;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = name.find('.', start);
    const std::string_view label =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!label_ok(label)) return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  boost::system::error_code ignored;
  boost::asio::ip::make_address(std::string(name), ignored);
  return static_cast<bool>(ignored);
}

bool is_valid_email(std::string_view text) {
  return text.find('@') != std::string_view::npos && text.size() <= 254 &&
         text.find_first_of("\r\n") == std::string_view::npos;
}

base::Result<void> validate_tls_config(const TlsConfig& config, std::uint16_t http_port) {
  const auto refuse = [](std::string_view code) { return base::fail(code, 400); };
  // From one day to 365 days, both ends included.
  if (config.hsts_max_age_seconds < 86400 || config.hsts_max_age_seconds > 31536000) {
    return refuse("INVALID_TLS_CONFIGURATION");
  }
  if (!is_valid_domain_name(config.domain)) return refuse("INVALID_DOMAIN");
  if (config.https_port == 0 || config.https_port == http_port ||
      (config.public_https_port && *config.public_https_port == 0)) {
    return refuse("INVALID_HTTPS_PORT");
  }
  if (config.mode == TlsMode::external) {
    // The chain file may be left out, but a path that is given must be absolute, and an empty one
    // fails.
    const bool chain_ok = !config.chain_file || is_absolute_file(config.chain_file);
    if (!is_absolute_file(config.certificate_file) || !is_absolute_file(config.key_file) ||
        !chain_ok) {
      return refuse("INVALID_TLS_CONFIGURATION");
    }
    return {};
  }
  if (config.mode == TlsMode::reverse_proxy) return {};
  if (config.mode != TlsMode::letsencrypt) return refuse("INVALID_TLS_CONFIGURATION");

  if (!config.terms_accepted || !config.email || !is_valid_email(*config.email)) {
    return refuse("INVALID_TLS_CONFIGURATION");
  }
  // http-01 needs no more settings, so any DNS settings present are not checked.
  if (config.challenge_method == "http-01") return {};
  if (config.challenge_method != dns_challenge_method) {
    return refuse("INVALID_ACME_CHALLENGE_METHOD");
  }
  if (!config.dns) return refuse("DNS_CONFIGURATION_REQUIRED");
  if (!dns_ok(config, *config.dns)) return refuse("INVALID_DNS_CONFIGURATION");
  return {};
}

}  // namespace korvel::server::tls

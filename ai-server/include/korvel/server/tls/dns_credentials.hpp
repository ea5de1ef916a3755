// The operator's DNS provider credentials file (named by `DnsConfig::credentials_file`):
// five optional texts, none required here; which ones a provider needs is checked by the
// DNS-01 code. Every value is a secret: the record has no printing helper and a refusal
// carries only a position, never document text. Plain value; the function is pure and may
// run on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "korvel/base/json.hpp"

namespace korvel::server::tls {

struct Credentials {
  std::optional<std::string> token;    // cloudflare
  std::optional<std::string> zone_id;  // cloudflare
  std::optional<std::string> application_key;
  std::optional<std::string> application_secret;
  std::optional<std::string> consumer_key;

  friend bool operator==(const Credentials&, const Credentials&) = default;
};

// The credentials file held in memory; the server never writes it.
base::json::JsonResult<Credentials> parse_dns_credentials_json(std::string_view bytes);

}  // namespace korvel::server::tls

template <>
struct korvel::base::json::Record<korvel::server::tls::Credentials> {
  using C = korvel::server::tls::Credentials;
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr auto fields = std::make_tuple(
      optional_defaulted("token", &C::token), optional_defaulted("zone_id", &C::zone_id),
      optional_defaulted("application_key", &C::application_key),
      optional_defaulted("application_secret", &C::application_secret),
      optional_defaulted("consumer_key", &C::consumer_key));
};

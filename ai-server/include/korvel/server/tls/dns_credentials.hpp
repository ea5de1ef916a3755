// The operator's DNS provider credentials file (named by `DnsConfig::credentials_file`):
// five optional texts, none required by the file itself; which ones a provider needs is
// checked where they are used. Every value is a secret: the record has no printing helper, a
// refusal carries only a code, and the values go into request headers and the OVH signature
// alone. The file is read anew for every provider request; nothing of it is kept. Plain
// value; the functions may run on any thread (the readers block on the file).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "korvel/base/error.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/tls/config.hpp"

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

// The longest credential value accepted, in bytes.
inline constexpr std::size_t dns_credential_limit = 4096;

// The file named by `config.credentials_file`, read with read_tls_file (its errors as they
// are) and parsed whole: "DNS_CREDENTIALS_INVALID" 400 for anything but one object of the
// five text members, each at most once, with only white space after it.
base::Result<Credentials> read_dns_credentials(const DnsConfig& config);

// The value when present and 1 to 4096 bytes long, else "DNS_CREDENTIALS_INVALID" 400.
base::Result<std::string> check_dns_credential_length(const std::optional<std::string>& value);

// The Cloudflare zone id of the file: exactly 32 hexadecimal digits of either case, else
// "DNS_CREDENTIALS_INVALID" 400; the reader's errors. Other members are not checked.
base::Result<std::string> load_dns_credentials(const DnsConfig& config);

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

// The HTTPS configuration records: `TlsConfig` (how the certificate is obtained and HTTPS
// served), its DNS-01 part `DnsConfig`, and `TlsChange`, the body of a TLS switch. One
// definition serves the request bodies, the stored state and the status answer. The reader
// checks types, widths and presence only; modes, methods, providers and ranges are the TLS
// validation's. Plain values: copies are independent; the functions are pure and may run
// on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "korvel/base/json.hpp"
#include "korvel/server/tls/challenge.hpp"

namespace korvel::server::tls {

struct DnsConfig {
  std::string provider;
  std::string zone;
  std::string credentials_file;
  std::uint64_t propagation_seconds = 60;

  friend bool operator==(const DnsConfig&, const DnsConfig&) = default;
};

// How HTTPS is served: a certificate from the ACME authority, certificate files given by the
// administrator, or TLS ended by a reverse proxy on this machine. The reader keeps any text;
// the validation refuses one of no mode.
enum class TlsMode { letsencrypt, external, reverse_proxy };

struct TlsConfig {
  base::json::OpenEnum<TlsMode> mode;
  std::string domain;
  std::uint16_t https_port = 32181;
  std::optional<std::uint16_t> public_https_port;
  std::string challenge_method{dns_challenge_method};
  // Accepted on input and compared, never written: it does not survive a rewrite.
  std::optional<std::uint16_t> http_challenge_port;
  std::optional<std::string> certificate_file;
  std::optional<std::string> chain_file;
  std::optional<std::string> key_file;
  std::optional<DnsConfig> dns;
  std::optional<std::string> email;
  bool terms_accepted = false;
  bool hsts_enabled = false;
  std::uint64_t hsts_max_age_seconds = 86400;

  friend bool operator==(const TlsConfig&, const TlsConfig&) = default;
};

// Read only: the server never writes it.
struct TlsChange {
  bool enabled = false;
  std::optional<TlsConfig> config;

  friend bool operator==(const TlsChange&, const TlsChange&) = default;
};

// The configuration as a value, in the written key order: "public_https_port" only with a
// value, "http_challenge_port" never, the other absent values as null.
base::json::JsonValue tls_config_to_value(const TlsConfig& config);

namespace detail {
// Carries the full field table of `TlsConfig`, the never-written field included; the
// record's own reader and writer go through it.
struct TlsConfigFields : TlsConfig {};
}  // namespace detail

}  // namespace korvel::server::tls

template <>
struct korvel::base::json::Enum<korvel::server::tls::TlsMode> {
  static constexpr std::array spellings{"letsencrypt", "external", "reverse_proxy"};
};

template <>
struct korvel::base::json::Record<korvel::server::tls::DnsConfig> {
  using C = korvel::server::tls::DnsConfig;
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr auto fields =
      std::make_tuple(required("provider", &C::provider), required("zone", &C::zone),
                      required("credentials_file", &C::credentials_file),
                      defaulted("propagation_seconds", &C::propagation_seconds, std::uint64_t{60}));
};

template <>
struct korvel::base::json::Record<korvel::server::tls::detail::TlsConfigFields> {
  using C = korvel::server::tls::TlsConfig;
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr auto fields = std::make_tuple(
      required("mode", &C::mode), required("domain", &C::domain),
      defaulted("https_port", &C::https_port, std::uint16_t{32181}),
      optional_defaulted("public_https_port", &C::public_https_port, omit_when_absent),
      defaulted("challenge_method", &C::challenge_method,
                korvel::server::tls::dns_challenge_method),
      optional_defaulted("http_challenge_port", &C::http_challenge_port, omit_when_absent),
      optional_defaulted("certificate_file", &C::certificate_file),
      optional_defaulted("chain_file", &C::chain_file),
      optional_defaulted("key_file", &C::key_file), optional_defaulted("dns", &C::dns),
      optional_defaulted("email", &C::email),
      defaulted("terms_accepted", &C::terms_accepted, false),
      defaulted("hsts_enabled", &C::hsts_enabled, false),
      defaulted("hsts_max_age_seconds", &C::hsts_max_age_seconds, std::uint64_t{86400}));
};

template <>
struct korvel::base::json::Record<korvel::server::tls::TlsConfig> {
  using C = korvel::server::tls::TlsConfig;
  using Fields = korvel::server::tls::detail::TlsConfigFields;

  static JsonResult<void> read(Reader& in, C& out) {
    Fields all;
    KORVEL_TRY(Codec<Fields>::read(in, all));
    out = std::move(static_cast<C&>(all));
    return {};
  }

  static void write(Writer& out, const C& value) {
    Fields written{value};
    written.http_challenge_port.reset();
    Codec<Fields>::write(out, written);
  }
};

template <>
struct korvel::base::json::Record<korvel::server::tls::TlsChange> {
  using C = korvel::server::tls::TlsChange;
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr auto fields =
      std::make_tuple(required("enabled", &C::enabled), optional_defaulted("config", &C::config));
};

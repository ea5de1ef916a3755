// The whole stored state of the HTTPS side, `tls/state.json`: `TlsState` with the
// configuration in force and pending, the served certificate and key (`Material`), and the
// renewal and failure bookkeeping. Written in the pretty form with all eleven keys.
//
// `Material::key` is a private key: its holder never logs or shows it, and no printing
// helper exists for these records; a refused document carries only a position. Plain
// values: copies are independent; the functions are pure and may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "korvel/base/error.hpp"
#include "korvel/base/json.hpp"
#include "korvel/base/unique_fd.hpp"
#include "korvel/server/tls/config.hpp"

namespace korvel::server::tls {

struct Material {
  std::string certificate;  // PEM chain, leaf first
  std::string key;          // PEM private key: a secret

  friend bool operator==(const Material&, const Material&) = default;
};

// Times are whole seconds since the Unix epoch.
struct TlsState {
  bool enabled = false;
  std::optional<std::string> domain;
  std::optional<std::uint64_t> expires_at;
  std::optional<std::string> last_error;
  std::optional<TlsConfig> config;
  std::optional<TlsConfig> pending_config;
  std::optional<Material> material;
  std::optional<std::uint64_t> renew_at;
  std::optional<std::uint64_t> ari_check_at;
  std::optional<std::uint64_t> retry_at;
  std::uint32_t failures = 0;

  friend bool operator==(const TlsState&, const TlsState&) = default;
};

// `tls/state.json` held in memory.
base::json::JsonResult<TlsState> parse_tls_state_json(std::string_view bytes);
// `tls/state.json` from an open file, reading at most `limit` bytes; closes the file.
base::json::JsonResult<TlsState> read_tls_state_json(base::UniqueFd fd, std::size_t limit);

// HTTPS switched off: no configuration in force or pending, no last error; the certificate
// and its dates stay.
base::Result<void> switch_https_off(TlsState& state);

}  // namespace korvel::server::tls

template <>
struct korvel::base::json::Record<korvel::server::tls::Material> {
  using C = korvel::server::tls::Material;
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr auto fields =
      std::make_tuple(required("certificate", &C::certificate), required("key", &C::key));
};

template <>
struct korvel::base::json::Record<korvel::server::tls::TlsState> {
  using C = korvel::server::tls::TlsState;
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr auto fields = std::make_tuple(
      defaulted("enabled", &C::enabled, false), optional_defaulted("domain", &C::domain),
      optional_defaulted("expires_at", &C::expires_at),
      optional_defaulted("last_error", &C::last_error), optional_defaulted("config", &C::config),
      optional_defaulted("pending_config", &C::pending_config),
      optional_defaulted("material", &C::material), optional_defaulted("renew_at", &C::renew_at),
      optional_defaulted("ari_check_at", &C::ari_check_at),
      optional_defaulted("retry_at", &C::retry_at),
      defaulted("failures", &C::failures, std::uint32_t{0}));
};

// The bodies of the network diagnostic (`DiagnosticRequest`) and of the firewall-plan
// request (`PlanRequest`). Both are closed; the nested settings and TLS configuration are
// read by their own tables, so one that breaks its table refuses the whole body. Values
// are the routes' to check. Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "korvel/base/json.hpp"
#include "korvel/core/settings.hpp"
#include "korvel/server/tls/config.hpp"

namespace korvel::server::network {

struct DiagnosticRequest {
  std::optional<::korvel::core::Settings> settings;
  std::optional<::korvel::server::tls::TlsConfig> tls;

  friend bool operator==(const DiagnosticRequest&, const DiagnosticRequest&) = default;
};

struct PlanRequest {
  DiagnosticRequest diagnostic;
  std::string configuration_id;
  std::uint64_t checked_at = 0;  // seconds since the Unix epoch
  std::vector<std::string> profiles;

  friend bool operator==(const PlanRequest&, const PlanRequest&) = default;
};

}  // namespace korvel::server::network

template <>
struct korvel::base::json::Record<korvel::server::network::DiagnosticRequest> {
  using C = korvel::server::network::DiagnosticRequest;
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr auto fields =
      std::make_tuple(optional("settings", &C::settings), optional("tls", &C::tls));
};

template <>
struct korvel::base::json::Record<korvel::server::network::PlanRequest> {
  using C = korvel::server::network::PlanRequest;
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr auto fields = std::make_tuple(
      required("diagnostic", &C::diagnostic), required("configuration_id", &C::configuration_id),
      required("checked_at", &C::checked_at), required("profiles", &C::profiles));
};

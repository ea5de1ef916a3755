// What the host firewall must let through for the server: its HTTP port (and whether that
// port must be reachable), its HTTPS port when it has one, and whether other machines
// connect at all. Stored in firewall plans and taken by the firewall inspection. A closed
// JSON record, written with `https_port` null when absent. Plain value; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <tuple>

#include "korvel/base/json.hpp"

namespace korvel::platform {

struct FirewallTarget {
  std::uint16_t http_port = 0;
  bool http_required = false;
  std::optional<std::uint16_t> https_port;
  bool network = false;

  friend bool operator==(const FirewallTarget&, const FirewallTarget&) = default;
};

}  // namespace korvel::platform

template <>
struct korvel::base::json::Record<korvel::platform::FirewallTarget> {
  using C = korvel::platform::FirewallTarget;
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr auto fields = std::make_tuple(
      required("http_port", &C::http_port), required("http_required", &C::http_required),
      optional("https_port", &C::https_port), required("network", &C::network));
};

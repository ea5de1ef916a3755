// The network diagnostics: whether an exposure (the settings and TLS configuration in a
// request body, or those in effect) can work, check by check, as far as the server can tell
// from inside the machine: its configuration rules, the HTTPS port, name resolution, the
// outbound path to the ACME authority, its own HTTP listener and the host firewall. The
// answer carries what a firewall plan needs: the firewall target, the program, and a
// `configuration_id` bound to the check's time. Nothing is written.
//
// Every probe has its own limit (3 s for the name lookup, 3 s for the ACME request, 400 ms
// for the TCP connection, 8 s per firewall tool), so a run ends in bounded time whatever the
// network does. A run holds a slot of the check gate and no lock while it waits; the main
// lock only for short copies and the digest. Coroutine; any executor.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "korvel/base/clock.hpp"
#include "korvel/base/error.hpp"
#include "korvel/base/json/value.hpp"
#include "korvel/core/settings.hpp"
#include "korvel/platform/firewall_inspection.hpp"
#include "korvel/platform/network_interfaces.hpp"
#include "korvel/server/core_state/core_state.hpp"
#include "korvel/server/network/check_gate.hpp"
#include "korvel/server/network/requests.hpp"
#include "korvel/server/tls/config.hpp"
#include "korvel/server/tls/tls_record.hpp"

namespace korvel::server::network {

// How long each probe may take.
struct ProbeLimits {
  std::chrono::steady_clock::duration name_lookup = std::chrono::seconds(3);
  std::chrono::steady_clock::duration acme_request = std::chrono::seconds(3);
  std::chrono::steady_clock::duration tcp_connect = std::chrono::milliseconds(400);
};

// What a run works on; the referenced parts outlive it (the application state's).
struct DiagnosticsParts {
  core_state::CoreLock& records;
  const tls::TlsRecord& tls_state;
  const std::atomic<bool>& https_serving;
  const base::Clock& clock;
  CheckGate& gate;
  platform::FirewallTools tools;
  std::string acme_directory;
  ProbeLimits limits;
};

// The examined exposure: settings and the TLS configuration in effect, both validated.
struct ExaminedExposure {
  core::Settings settings;
  std::optional<tls::TlsConfig> tls;
};

// The settings' validation ("INVALID_SETTINGS" and the like, 400), then the TLS
// configuration's against the settings' port (its own errors).
base::Result<void> validate_examined(const ExaminedExposure& exposure);

// The run: the gate ("NETWORK_CHECK_BUSY" 429), the TLS state and the validations' errors,
// "STORAGE_UNAVAILABLE" 500 when the program path cannot be read; else the diagnostic.
boost::asio::awaitable<base::Result<base::json::JsonValue>> run_network_check(
    DiagnosticsParts parts, DiagnosticRequest body);

// The addresses at which the console is reached after the change: the configured HTTPS
// address alone with TLS in effect; else loopback, and with access "network" each usable
// interface address (`interfaces` none when they could not be listed).
base::json::JsonValue reconnect_entries(
    const ExaminedExposure& exposure,
    const std::optional<std::vector<platform::NetworkInterface>>& interfaces);

// The distinct address texts (IPv6 in its short form, no port) of the first 32 results of
// the system resolver for `host`, sorted; none when the lookup failed or took longer than
// `limit`. The lookup itself cannot be cancelled and finishes on a thread of its own.
boost::asio::awaitable<std::optional<std::vector<std::string>>> resolve_host_addresses(
    std::string host, std::chrono::steady_clock::duration limit);

}  // namespace korvel::server::network

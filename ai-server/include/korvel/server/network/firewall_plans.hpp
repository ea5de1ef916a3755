// Firewall plans: a fresh network diagnostic turned into a short-lived record in
// "firewall-plans" that names the ports to open and the profiles chosen, bound to the
// running configuration by its baseline and to this server by an authentication code keyed
// with the server secret. The privileged firewall command reads, checks and applies it.
//
// The route checks the diagnostic's freshness (30 s) and recomputes its `configuration_id`
// before it writes anything; it counts and writes plans under the network configuration lock,
// so at most ten live plans (300 s each) exist at a time. Coroutine; any executor. It holds
// a slot of the check gate for its whole run and the main lock only for the digests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "korvel/base/clock.hpp"
#include "korvel/base/error.hpp"
#include "korvel/base/json/value.hpp"
#include "korvel/platform/firewall_inspection.hpp"
#include "korvel/server/core_state/core_state.hpp"
#include "korvel/server/network/check_gate.hpp"
#include "korvel/server/network/plan_document.hpp"
#include "korvel/server/network/requests.hpp"
#include "korvel/server/tls/tls_record.hpp"

namespace korvel::server::network {

inline constexpr std::string_view plans_folder = "firewall-plans";
// How long a diagnostic can be turned into a plan, how long a plan lives, and how many live
// plans may exist at once.
inline constexpr std::uint64_t diagnostic_lifetime_seconds = 30;
inline constexpr std::uint64_t plan_lifetime_seconds = 300;
inline constexpr std::size_t live_plan_limit = 10;

// What the route works on; the referenced parts outlive it (the application state's).
struct PlanParts {
  core_state::CoreLock& records;
  const tls::TlsRecord& tls_state;
  const base::Clock& clock;
  CheckGate& gate;
  platform::FirewallTools tools;
  std::filesystem::path data_directory;
};

// The `FirewallPlan` answer, or: "NETWORK_CHECK_BUSY" 429; "NETWORK_DIAGNOSTIC_STALE" 409
// (too old, from the future, or a `configuration_id` that no longer matches); the settings',
// TLS and exposure rules' codes (400); "INVALID_FIREWALL_PLAN" 400 for the profiles or the
// target; "STORAGE_UNAVAILABLE" 500 / "STORAGE_SPACE_EXHAUSTED" 507 for the folder and its
// lock file; the configuration lock's codes; "FIREWALL_PLAN_LIMIT" 429.
boost::asio::awaitable<base::Result<base::json::JsonValue>> issue_firewall_plan(PlanParts parts,
                                                                                PlanRequest body);

// Exactly 32 characters 0-9 and a-f.
bool is_lower_hex32(std::string_view text);

// A lower-hex id, an HTTP port other than 0, an HTTPS port absent or neither 0 nor the HTTP
// port, and 1 to 3 profiles, each "Domain", "Private" or "Public".
bool is_valid_plan_target(const PlanDocument& plan);

// Counts the live plans of the folder: files named by a lower-hex id with the extension
// "json", regular with a single link, that read as a plan. Of those, plans expired before
// `now` are deleted (a failed deletion is ignored) and not counted; other files are left
// alone. Blocks on the disk; the caller holds the configuration lock. The storage error
// when the folder cannot be listed.
base::Result<std::size_t> census_live_plans(const std::filesystem::path& folder, std::uint64_t now);

}  // namespace korvel::server::network

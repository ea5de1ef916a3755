// A read-only look at the host firewall before the server tells an administrator how to open
// its ports: which manager is in charge (firewalld or ufw), whether it runs, and for an active
// ufw whether its rules already let the target's ports in or explicitly block them.
//
// `run_firewall_command` runs one firewall tool the way every caller must: exact path, no
// shell, an environment of exactly PATH=/usr/sbin:/usr/bin:/sbin:/bin and LC_ALL=C.UTF-8,
// standard error discarded, the caller's working directory and process group. Its input is
// written while its output is read, both under one 8-second deadline, so a tool that reads
// nothing cannot hold the caller; the output counts only when it is at most 262144 bytes of
// UTF-8 and the tool exits with status 0. A tool still running at the deadline is killed and
// reaped. Every failure is "no answer" (none), never an error.
//
// `inspect_firewall` runs at most three tools one after the other (so it can take about 24 s
// when all of them hang) and always gives a verdict object; see its comment for the keys.
//
// Threads: both are coroutines; each call starts its own children on the executor it runs on,
// so several may run at once on any executors. Abandoning a call kills its running tool. The
// program must ignore SIGPIPE (spawning does so).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "korvel/base/clock.hpp"
#include "korvel/base/json/value.hpp"
#include "korvel/platform/child_process.hpp"
#include "korvel/platform/firewall_target.hpp"

namespace korvel::platform {

inline constexpr std::size_t kFirewallOutputLimit = 262144;
inline constexpr std::chrono::seconds kFirewallCommandTimeLimit{8};

// Reads the child's standard output to its end (failing once more than 262144 bytes have
// come), then waits for its exit: the text when the exit status is 0 and the bytes are UTF-8,
// none in every other case. At `deadline` (when given) it gives none at once; the caller then
// releases the child, which kills it.
boost::asio::awaitable<std::optional<std::string>> read_limited_output(
    ChildProcess& child, std::optional<std::chrono::steady_clock::time_point> deadline,
    const base::Clock& clock = base::SystemClock::instance());

// Runs `program` (absolute) with `arguments`, writing `input` to its standard input (closed at
// once when none), and gives its output or none (see above).
boost::asio::awaitable<std::optional<std::string>> run_firewall_command(
    std::filesystem::path program, std::vector<std::string> arguments,
    std::optional<std::string> input = std::nullopt,
    const base::Clock& clock = base::SystemClock::instance());

// An HTTP port other than 0 and, when present, an HTTPS port other than 0 and the HTTP port:
// what the inspection and the rule change take.
bool is_valid_firewall_target(const FirewallTarget& target);

// Where the inspection finds its tools: the installed system's paths, changed only by tests.
struct FirewallTools {
  std::filesystem::path firewall_cmd = "/usr/bin/firewall-cmd";
  std::filesystem::path ufw = "/usr/sbin/ufw";
};

// The verdict, keys in this order: "manager" ("firewalld", "ufw" or "unknown"), "state"
// ("unknown" or "blocked"), "reason", then "active_zones" (the zones text exactly as printed,
// or null) for firewalld, or "rules" for an active ufw (`parse_ufw_status`). Reasons:
// INVALID_FIREWALL_TARGET (an HTTP port of 0, an HTTPS port of 0 or equal to the HTTP port; no
// tool runs), FIREWALL_MANUAL_CONFIGURATION (firewalld runs), FIREWALL_INACTIVE, the three of
// `parse_ufw_status`, and FIREWALL_INSPECTION_UNAVAILABLE (no usable answer; the manager is
// "ufw" when the ufw program exists). Never fails.
boost::asio::awaitable<base::json::JsonValue> inspect_firewall(
    FirewallTarget target, FirewallTools tools = {},
    const base::Clock& clock = base::SystemClock::instance());

// The firewall identity a verdict shows, keys in this order: "manager", "profiles" (the
// verdict's "active_profiles") and "zones" (its "active_zones"), each null when the verdict
// lacks it. An authorisation records it; a later change of it means the host's firewall is
// no longer the one the administrator agreed to.
base::json::JsonValue observed_firewall_identity(const base::json::JsonValue& verdict);

}  // namespace korvel::platform

// The change of the managed ufw rules (the allow rules marked with this system's comments) to
// a firewall target, shared by the server's privileged firewall command and the updater's
// network reconcile, both running as root. Only managed rules are ever removed; a port an
// administrator already allows by hand gets no managed rule; a firewall is never enabled,
// disabled or reloaded. Where firewalld runs, where ufw is inactive while the server is
// exposed, or where a DENY IN or REJECT IN rule stands in a needed port's way, the change
// fails and works around nothing.
//
// Threads: a coroutine that runs the tools one after another on the caller's executor (each
// under run_firewall_command's limits); several may run at once on any executors, though two
// changes of one host's rules at once would interleave (the callers hold locks for that).
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/base/clock.hpp"
#include "korvel/base/json/value.hpp"
#include "korvel/platform/firewall_inspection.hpp"
#include "korvel/platform/firewall_target.hpp"

namespace korvel::platform {

// The network profiles an authorisation may name.
inline constexpr std::array<std::string_view, 3> kFirewallProfileNames{"Domain", "Private",
                                                                       "Public"};

// 1 to 3 entries, each one of kFirewallProfileNames (repeats allowed).
bool is_valid_firewall_profile_list(const std::vector<std::string>& profiles);

// Checks the target (an HTTP port other than 0; an HTTPS port, when present, other than 0 and
// the HTTP port) and the profiles first, then changes the rules: the apply result, keys in
// order, {"applied": true, "manager": "ufw", "ports": [the required ports], "scope":
// "all_remote_addresses", "interfaces": "all", "firewall_activated": false}, or {"applied":
// true, "manager": "none", "ports": []} without running anything when there is no ufw program
// and the server is not exposed. None when a check or a step fails; the rules added or
// removed before the failure stay.
boost::asio::awaitable<std::optional<base::json::JsonValue>> apply_managed_rules(
    FirewallTarget target, std::vector<std::string> profiles, FirewallTools tools = {},
    const base::Clock& clock = base::SystemClock::instance());

}  // namespace korvel::platform

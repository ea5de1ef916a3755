// Reading what ufw prints, without running it. `parse_ufw_status` judges the "status verbose"
// text against a firewall target: whether the target's ports are explicitly blocked, allowed
// from anywhere over IPv4 and IPv6, or need an administrator's review. The managed-rule
// readers find, in the "show added" text, the allow rules this system added itself, which it
// marks with fixed comments. The inspection, the privileged firewall command and the
// updater's reconciliation share these. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "korvel/base/json/value.hpp"
#include "korvel/platform/firewall_target.hpp"

namespace korvel::platform {

// The comments that mark the rules this system adds, one per port kind.
inline constexpr std::string_view kManagedHttpRuleComment = "KorvelAIServer-managed-http-v1";
inline constexpr std::string_view kManagedHttpsRuleComment = "KorvelAIServer-managed-https-v1";

// Status texts are examined, and reported, up to this many lines.
inline constexpr std::size_t kUfwStatusLineLimit = 128;

// One managed allow rule: a TCP port (1 to 65535) and one of the two managed comments,
// without quotes.
struct ManagedUfwRule {
  std::uint16_t port = 0;
  std::string_view comment;

  friend bool operator==(const ManagedUfwRule&, const ManagedUfwRule&) = default;
};

// The TCP ports the target needs open, HTTP first (when required), then HTTPS (when present);
// none when the server is not exposed to the network. Neither checked nor de-duplicated.
std::vector<std::uint16_t> required_firewall_ports(const FirewallTarget& target);

// {"manager": "ufw", "state", "reason", "rules"} for the "status verbose" text: "blocked" with
// FIREWALL_EXPLICIT_BLOCK when a DENY IN or REJECT IN rule from anywhere names a required
// port (or any port), else "unknown" with FIREWALL_UFW_RULES_PRESENT_EXTERNAL_POLICY_UNKNOWN
// when every required port has an ALLOW IN rule from anywhere for IPv4 and IPv6, else with
// FIREWALL_REQUIRES_RULE_REVIEW. "rules" holds the examined lines as they stand. Never fails.
base::json::JsonValue parse_ufw_status(const FirewallTarget& target, std::string_view text);

// The rule of one "show added" line of the form `ufw allow <port>/tcp comment <comment>`
// whose comment (quoted or not) is a managed one; none for any other line.
std::optional<ManagedUfwRule> parse_managed_ufw_rule_line(std::string_view line);

// The managed rules of a "show added" text in line order; duplicates kept.
std::vector<ManagedUfwRule> parse_managed_ufw_rules(std::string_view text);

}  // namespace korvel::platform

/*
 * Interprets ufw's text output without running anything. parse_ufw_status judges from a status
 * listing whether the required ports are open or blocked, cutting each rule line at its action
 * into destination and source. The managed rule parser reads the "ufw allow" command form instead
 * and recognises a rule by its port and exact comment. Both rest on for_each_line, and the port
 * list comes from required_firewall_ports.
 */
#include "korvel/platform/ufw_rules.hpp"

#include <string>

#include "korvel/base/text_lines.hpp"
#include "korvel/base/unicode_text.hpp"

namespace korvel::platform {
namespace {

using base::trim_unicode_white_space;

std::vector<std::string_view> status_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  base::for_each_line(text, [&](std::string_view line) {
    // Returning false stops the scan, so a longer listing is judged by its first lines alone.
    if (lines.size() == kUfwStatusLineLimit) return false;
    lines.push_back(line);
    return true;
  });
  return lines;
}

// A rule line cut at its action: the destination without its "(v6)" marks, the source
// without its trailing comment, and whether the rule is an IPv6 one.
struct RuleColumns {
  std::string_view to;
  std::string_view from;
  bool v6 = false;
};

// The action is given by offset and length. "80/tcp (v6) ALLOW IN Anywhere (v6) # web" gives to
// "80/tcp", from "Anywhere (v6)" and v6 true.
RuleColumns columns_at(std::string_view line, std::size_t action, std::size_t action_size) {
  RuleColumns columns;
  std::string_view to = line.substr(0, action);
  // Read before the marks are stripped below, or the rule would pass for an IPv4 one.
  columns.v6 = to.find("(v6)") != std::string_view::npos;
  to = trim_unicode_white_space(to);
  while (to.ends_with("(v6)"))
    to.remove_suffix(4);
  columns.to = trim_unicode_white_space(to);
  std::string_view from = line.substr(action + action_size);
  // Without a '#', find gives npos and substr keeps the whole text.
  from = from.substr(0, from.find('#'));
  columns.from = trim_unicode_white_space(from);
  return columns;
}

bool from_anywhere(std::string_view from) {
  return from == "Anywhere" || from == "Anywhere (v6)";
}

// Whether `text` is an optional "+" and decimal digits of a value from 1 to 65535.
std::optional<std::uint16_t> rule_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so the value stays below 655360 however long the text is and
    // cannot overflow.
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

// The HTTP port comes first when both are needed, and a target without network access needs none.
std::vector<std::uint16_t> required_firewall_ports(const FirewallTarget& target) {
  std::vector<std::uint16_t> ports;
  if (!target.network) return ports;
  if (target.http_required) ports.push_back(target.http_port);
  if (target.https_port) ports.push_back(*target.https_port);
  return ports;
}

// Expects the plain status listing: a "[ 1]" in front of a rule would stay in its destination
// column and keep it from matching.
base::json::JsonValue parse_ufw_status(const FirewallTarget& target, std::string_view text) {
  const std::vector<std::string_view> lines = status_lines(text);
  const std::vector<std::uint16_t> ports = required_firewall_ports(target);
  bool blocked = false;
  // With no ports or no lines the scan is skipped, and the verdict is that the rules need review.
  bool all_allowed = !ports.empty() && !lines.empty();
  if (all_allowed) {
    for (std::uint16_t port : ports) {
      const std::string port_text = std::to_string(port) + "/tcp";
      bool v4 = false;
      bool v6 = false;
      for (std::string_view line : lines) {
        // An allow line is finished with here and is not looked at as a block.
        if (const auto at = line.find("ALLOW IN"); at != std::string_view::npos) {
          const RuleColumns rule = columns_at(line, at, 8);
          // The whole column is compared, so "8080/tcp" does not count for port 80.
          if (rule.to != port_text) continue;
          if (rule.v6) {
            v6 = v6 || rule.from == "Anywhere (v6)";
          } else {
            v4 = v4 || rule.from == "Anywhere";
          }
          continue;
        }
        auto at = line.find("DENY IN");
        if (at == std::string_view::npos) at = line.find("REJECT IN");
        if (at == std::string_view::npos) continue;
        // The numbers are the lengths of "DENY IN" and "REJECT IN", so that the source column
        // starts right after the action.
        const RuleColumns rule = columns_at(line, at, line[at] == 'D' ? 7 : 9);
        if ((rule.to == port_text || rule.to == "Anywhere") && from_anywhere(rule.from))
          blocked = true;
      }
      // A port counts as allowed only with both an IPv4 and an IPv6 rule. The loop goes on after a
      // failure, so a block on a later port is still found.
      all_allowed = all_allowed && v4 && v6;
    }
  }
  // A block outweighs allow rules, wherever the two stand in the listing.
  const char* reason = blocked       ? "FIREWALL_EXPLICIT_BLOCK"
                       : all_allowed ? "FIREWALL_UFW_RULES_PRESENT_EXTERNAL_POLICY_UNKNOWN"
                                     : "FIREWALL_REQUIRES_RULE_REVIEW";
  base::json::JsonValue rules = base::json::JsonValue::array();
  for (std::string_view line : lines)
    rules.push_back(std::string(line));
  base::json::JsonValue verdict = base::json::JsonValue::object();
  verdict["manager"] = "ufw";
  // Matching allow rules still give "unknown", because they say nothing about filtering outside
  // this host.
  verdict["state"] = blocked ? "blocked" : "unknown";
  verdict["reason"] = reason;
  verdict["rules"] = std::move(rules);
  return verdict;
}

std::optional<ManagedUfwRule> parse_managed_ufw_rule_line(std::string_view line) {
  constexpr std::string_view prefix = "ufw allow ";
  constexpr std::string_view separator = "/tcp comment ";
  if (!line.starts_with(prefix)) return std::nullopt;
  line.remove_prefix(prefix.size());
  const auto at = line.find(separator);
  if (at == std::string_view::npos) return std::nullopt;
  const auto port = rule_port(line.substr(0, at));
  if (!port) return std::nullopt;
  std::string_view comment = line.substr(at + separator.size());
  // A missing comment or a lone quote names nothing, so the line is not a managed rule.
  if (comment.empty() || comment == "'" || comment == "\"") return std::nullopt;
  // Strips one pair of equal quotes; a quote on one side only stays and makes the comparison below
  // fail.
  if (comment.size() >= 2 && (comment.front() == '\'' || comment.front() == '"') &&
      comment.back() == comment.front())
    comment = comment.substr(1, comment.size() - 2);
  // The returned comment is the constant, not a slice of the line, so the rule does not depend on
  // the parsed text staying alive.
  if (comment == kManagedHttpRuleComment) return ManagedUfwRule{*port, kManagedHttpRuleComment};
  if (comment == kManagedHttpsRuleComment) return ManagedUfwRule{*port, kManagedHttpsRuleComment};
  return std::nullopt;
}

std::vector<ManagedUfwRule> parse_managed_ufw_rules(std::string_view text) {
  std::vector<ManagedUfwRule> rules;
  base::for_each_line(text, [&](std::string_view line) {
    if (auto rule = parse_managed_ufw_rule_line(line)) rules.push_back(*rule);
  });
  return rules;
}

}  // namespace korvel::platform

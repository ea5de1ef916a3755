/*
 * Brings ufw's rules in line with the ports a target needs and answers with a JSON summary, or
 * with nothing when a check or command fails. A run validates its input, looks at firewalld and at
 * ufw's status, adds allow rules, deletes managed rules for ports not needed, and reads the rules
 * back to confirm the result. A failed step ends the run without undoing the steps before it. The
 * text helpers cut command output into views, so an output must outlive the lines made from it.
 */
#include "korvel/platform/managed_rules.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/base/text_lines.hpp"
#include "korvel/platform/ufw_rules.hpp"

namespace korvel::platform {
namespace {

namespace asio = boost::asio;
using base::json::JsonValue;

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  base::for_each_line(text, [&](std::string_view line) { lines.push_back(line); });
  return lines;
}

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  // Text of nothing but white space has no last character to find either, so it ends here as an
  // empty view.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

// A rule for the port in the listing: "ufw allow P/tcp", alone or with a comment.
bool allows_port(std::string_view line, const std::string& rule) {
  // The space after "comment" and the full comparison keep the match to this exact rule: "ufw
  // allow 80/tcp comment 'web'" counts for port 80, "ufw allow 80/udp" does not.
  return line == rule || line.starts_with(rule + " comment ");
}

// A DENY IN or REJECT IN line that names the port or comes from anywhere.
bool blocks_port(std::string_view line, const std::string& port_text) {
  if (line.find("DENY IN") == std::string_view::npos &&
      line.find("REJECT IN") == std::string_view::npos) {
    return false;
  }
  if (line.find(port_text) != std::string_view::npos) return true;
  const auto bracket = line.find(']');
  if (bracket == std::string_view::npos) return false;
  std::string_view rest = line.substr(bracket + 1);
  // The min turns "nothing but blanks" (npos) into the full length, because removing more than the
  // view holds is undefined.
  rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
  return rest.starts_with("Anywhere");
}

JsonValue ufw_result(const std::vector<std::uint16_t>& ports) {
  JsonValue result = JsonValue::object();
  result["applied"] = true;
  result["manager"] = "ufw";
  result["ports"] = ports;
  result["scope"] = "all_remote_addresses";
  result["interfaces"] = "all";
  // None of the commands run in apply_managed_rules enables ufw, hence the constant.
  result["firewall_activated"] = false;
  return result;
}

}  // namespace

// Accepts one to three known names; a repeated name passes, since nothing here compares the
// entries with each other.
bool is_valid_firewall_profile_list(const std::vector<std::string>& profiles) {
  return !profiles.empty() && profiles.size() <= 3 &&
         std::ranges::all_of(profiles, [](const std::string& name) {
           return std::ranges::find(kFirewallProfileNames, name) != kFirewallProfileNames.end();
         });
}

// The target, profiles and tools are taken by value so that they live in the coroutine frame
// across suspensions. The clock is a reference and must outlive the whole run.
asio::awaitable<std::optional<JsonValue>> apply_managed_rules(FirewallTarget target,
                                                              std::vector<std::string> profiles,
                                                              FirewallTools tools,
                                                              const base::Clock& clock) {
  if (!is_valid_firewall_target(target) || !is_valid_firewall_profile_list(profiles)) {
    co_return std::nullopt;
  }
  struct stat info {};
  // With no ufw file and no network access wanted there is nothing to open or remove, which counts
  // as applied.
  if (::stat(tools.ufw.c_str(), &info) != 0 && !target.network) {
    JsonValue result = JsonValue::object();
    result["applied"] = true;
    result["manager"] = "none";
    result["ports"] = JsonValue::array();
    co_return result;
  }
  // A running firewalld owns the host firewall: ufw rules would not count.
  // Each run is made into a named awaitable before it is awaited: no temporary with a
  // destructor lives across the suspension.
  auto probe = run_firewall_command(tools.firewall_cmd, {"--state"}, std::nullopt, clock);
  const auto firewalld = co_await std::move(probe);
  if (firewalld && trimmed(*firewalld) == "running") co_return std::nullopt;

  auto status_run = run_firewall_command(tools.ufw, {"status", "numbered"}, std::nullopt, clock);
  const auto status = co_await std::move(status_run);
  if (!status) co_return std::nullopt;
  const auto status_lines = lines_of(*status);
  // The whole trimmed line is compared, so "Status: inactive" does not pass as active.
  const bool active = std::ranges::any_of(
      status_lines, [](std::string_view line) { return trimmed(line) == "Status: active"; });
  // An inactive ufw lets everything in, so it cannot be made to admit the ports; removing
  // rules from it still works.
  if (!active && target.network) co_return std::nullopt;

  auto listing_run = run_firewall_command(tools.ufw, {"show", "added"}, std::nullopt, clock);
  const auto listing = co_await std::move(listing_run);
  if (!listing) co_return std::nullopt;
  // Taken before any change, so the deletions below work from the rules ufw held at the start.
  const auto managed = parse_managed_ufw_rules(*listing);
  // Empty when the target wants no network access: the first loop then does nothing and the second
  // removes each managed rule.
  const auto required = required_firewall_ports(target);
  const auto listing_lines = lines_of(*listing);

  for (const std::uint16_t port : required) {
    const std::string number = std::to_string(port);
    const std::string_view comment = number == std::to_string(target.http_port)
                                         ? kManagedHttpRuleComment
                                         : kManagedHttpsRuleComment;
    const std::string rule = "ufw allow " + number + "/tcp";
    // An allow rule without the managed mark was made by someone else; it already admits the port
    // and is left as it is.
    const bool by_hand = std::ranges::any_of(listing_lines, [&](std::string_view line) {
      return allows_port(line, rule) &&
             line.find("KorvelAIServer-managed-") == std::string_view::npos;
    });
    const std::string port_text = number + "/tcp";
    // Tested before by_hand is honoured, so an allow rule made by hand does not excuse a port that
    // a deny or reject line covers.
    if (std::ranges::any_of(status_lines,
                            [&](std::string_view line) { return blocks_port(line, port_text); })) {
      co_return std::nullopt;
    }
    if (by_hand) continue;
    auto addition = run_firewall_command(
        tools.ufw, {"allow", port_text, "comment", std::string(comment)}, std::nullopt, clock);
    if (!co_await std::move(addition)) {
      co_return std::nullopt;
    }
  }
  for (const ManagedUfwRule& rule : managed) {
    // For example, with port 80 required and managed rules for 80 and 8080, the rule for 80 stays
    // and the one for 8080 is deleted.
    if (std::ranges::find(required, rule.port) != required.end()) continue;
    auto removal =
        run_firewall_command(tools.ufw,
                             {"--force", "delete", "allow", std::to_string(rule.port) + "/tcp",
                              "comment", std::string(rule.comment)},
                             std::nullopt, clock);
    if (!co_await std::move(removal)) {
      co_return std::nullopt;
    }
  }

  // The rules as ufw now holds them: nothing managed beyond the required ports, and each
  // required port allowed.
  auto after_run = run_firewall_command(tools.ufw, {"show", "added"}, std::nullopt, clock);
  const auto after = co_await std::move(after_run);
  if (!after) co_return std::nullopt;
  for (const ManagedUfwRule& rule : parse_managed_ufw_rules(*after)) {
    if (std::ranges::find(required, rule.port) == required.end()) co_return std::nullopt;
  }
  const auto after_lines = lines_of(*after);
  // Any allow rule for the port satisfies this, managed or made by hand, which matches the ports
  // skipped in the first loop.
  for (const std::uint16_t port : required) {
    const std::string rule = "ufw allow " + std::to_string(port) + "/tcp";
    if (std::ranges::none_of(after_lines,
                             [&](std::string_view line) { return allows_port(line, rule); })) {
      co_return std::nullopt;
    }
  }
  co_return ufw_result(required);
}

}  // namespace korvel::platform

// The ufw text readers: the status verdict against a target at both sides of every rule
// (address family, source, destination form, action, the 128-line window), and the managed
// rules of an added listing, line by line and as a whole.
#include "korvel/platform/ufw_rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel::platform {
namespace {

// The HTTP port and whether it is required, the HTTPS port, and whether the server is exposed.
// With both ports required, a status needs four allow rules: each port over IPv4 and IPv6.
const FirewallTarget both{8080, true, 8443, true};

// Puts the rules under a heading of seven lines, the blank one included, so the first rule is at
// index 7 of the verdict's lines.
std::string status_of(const std::vector<std::string>& rules) {
  std::string text =
      "Status: active\nLogging: on (low)\n"
      "Default: deny (incoming), allow (outgoing), disabled (routed)\nNew profiles: skip\n\n"
      "To                         Action      From\n"
      "--                         ------      ----\n";
  for (const auto& rule : rules)
    text += rule + "\n";
  return text;
}

const std::string v4_http = "8080/tcp                   ALLOW IN    Anywhere";
const std::string v4_https = "8443/tcp                   ALLOW IN    Anywhere";
// The IPv6 form carries "(v6)" on both the destination and the source; a case below drops it from
// the source alone and the rule no longer counts.
const std::string v6_http = "8080/tcp (v6)              ALLOW IN    Anywhere (v6)";
const std::string v6_https = "8443/tcp (v6)              ALLOW IN    Anywhere (v6)";

// The result lists HTTP before HTTPS. A port is left out when HTTP is not required or no HTTPS
// port is set, and a target that is not exposed needs none at all.
TEST(RequiredFirewallPorts, FollowTheTarget) {
  using Ports = std::vector<std::uint16_t>;
  EXPECT_EQ(required_firewall_ports(both), (Ports{8080, 8443}));
  EXPECT_EQ(required_firewall_ports({8080, false, 8443, true}), (Ports{8443}));
  EXPECT_EQ(required_firewall_ports({8080, true, std::nullopt, true}), (Ports{8080}));
  EXPECT_EQ(required_firewall_ports({8080, true, 8443, false}), Ports{});
  // Neither checked nor de-duplicated here: the inspection refuses such targets first.
  EXPECT_EQ(required_firewall_ports({8080, true, 8080, true}), (Ports{8080, 8080}));
  // Port 0 comes through unchanged, so a caller can't take the result as a list of valid ports.
  EXPECT_EQ(required_firewall_ports({0, true, std::nullopt, true}), (Ports{0}));
}

// Three outcomes are told apart. A block from anywhere that hits a required port, or everything,
// wins even beside a full set of allow rules. Without one, every required port must be allowed in
// both address families. Whatever falls short of that asks for a rule review, including a target
// that is not exposed, where even a full block is not looked at.
TEST(ParseUfwStatus, Verdicts) {
  struct Case {
    const char* what;
    FirewallTarget target;
    std::vector<std::string> rules;
    const char* reason;
  };
  const char* open = "FIREWALL_UFW_RULES_PRESENT_EXTERNAL_POLICY_UNKNOWN";
  const char* review = "FIREWALL_REQUIRES_RULE_REVIEW";
  const char* block = "FIREWALL_EXPLICIT_BLOCK";
  // Most cases start from the full set of four and spoil one rule, so a changed verdict points at
  // that one property. For example, 8080/udp in place of 8080/tcp leaves 8080 without an IPv4 rule
  // and turns the open verdict into a review.
  const Case cases[] = {
      {"all four allow rules", both, {v4_http, v4_https, v6_http, v6_https}, open},
      {"order does not matter", both, {v6_https, v6_http, v4_https, v4_http}, open},
      {"no IPv6 rule for 8443", both, {v4_http, v4_https, v6_http}, review},
      {"no IPv4 rule for 8080", both, {v4_https, v6_http, v6_https}, review},
      {"a trailing comment still counts",
       both,
       {v4_http + "                   # KorvelAIServer-managed-http-v1", v4_https, v6_http,
        v6_https},
       open},
      {"a comment holding the action words",
       both,
       {v4_http + " # DENY IN Anywhere", v4_https, v6_http, v6_https},
       open},
      {"no /tcp is not the port",
       both,
       {"8080                       ALLOW IN    Anywhere", v4_https,
        "8080 (v6)                  ALLOW IN    Anywhere (v6)", v6_https},
       review},
      {"another protocol",
       both,
       {"8080/udp ALLOW IN Anywhere", v4_https, v6_http, v6_https},
       review},
      {"a range", both, {"8000:9000/tcp ALLOW IN Anywhere", v4_https, v6_http, v6_https}, review},
      {"an address as source",
       both,
       {"8080/tcp ALLOW IN 10.0.0.0/8", v4_https, v6_http, v6_https},
       review},
      {"Anywhere as destination",
       both,
       {"Anywhere ALLOW IN Anywhere", "Anywhere (v6) ALLOW IN Anywhere (v6)"},
       review},
      {"an IPv6 rule from the IPv4 anywhere",
       both,
       {v4_http, v4_https, "8080/tcp (v6) ALLOW IN Anywhere", v6_https},
       review},
      {"LIMIT IN does not count",
       both,
       {"8080/tcp LIMIT IN Anywhere", v4_https, v6_http, v6_https},
       review},
      {"ALLOW OUT does not count",
       both,
       {"8080/tcp ALLOW OUT Anywhere (out)", v4_https, v6_http, v6_https},
       review},
      {"a full block beats every allow",
       both,
       {v4_http, v4_https, v6_http, v6_https, "Anywhere                   DENY IN     Anywhere"},
       block},
      {"a port reject from the IPv6 anywhere",
       both,
       {"8443/tcp (v6)              REJECT IN   Anywhere (v6)"},
       block},
      {"a deny of a required port", both, {"8080/tcp DENY IN Anywhere"}, block},
      {"a reject from an address is no block", both, {"8443/tcp REJECT IN 10.0.0.0/8"}, review},
      {"a deny of another port is no block", both, {"22/tcp DENY IN Anywhere"}, review},
      {"a deny of an unrequired port",
       {8080, false, 8443, true},
       {"8080/tcp DENY IN Anywhere"},
       review},
      {"HTTP not required", {8080, false, 8443, true}, {v4_https, v6_https}, open},
      {"not exposed: nothing examined",
       {8080, true, 8443, false},
       {"Anywhere DENY IN Anywhere"},
       review},
  };
  for (const Case& c : cases) {
    const std::string text = status_of(c.rules);
    const auto verdict = parse_ufw_status(c.target, text);
    EXPECT_EQ(verdict["reason"], c.reason) << c.what;
    // Only an explicit block gives a definite state. Even the full set of allow rules stays
    // "unknown", as the rules say nothing about filtering outside this host. The std::string makes
    // this a comparison of text and not of pointers.
    EXPECT_EQ(verdict["state"], std::string(c.reason) == block ? "blocked" : "unknown") << c.what;
    // The keys in their order; the rules are the lines as they stand.
    std::vector<std::string> keys;
    for (const auto& [key, value] : verdict.items())
      keys.push_back(key);
    // This order is not alphabetical, so the check also fails if the JSON value starts sorting its
    // keys.
    EXPECT_EQ(keys, (std::vector<std::string>{"manager", "state", "reason", "rules"})) << c.what;
    EXPECT_EQ(verdict["manager"], "ufw");
    // Heading and blank lines are reported too, not just rules. The assertion stops the test
    // before the indexed reads below could run past a shorter list.
    ASSERT_EQ(verdict["rules"].size(), 7 + c.rules.size()) << c.what;
    EXPECT_EQ(verdict["rules"][0], "Status: active");
    EXPECT_EQ(verdict["rules"][7], c.rules.empty() ? "" : c.rules[0]) << c.what;
  }
}

// The allow rules here follow the status line directly, so the verdict does not depend on the
// table heading. The first rule has two blanks on either side: they are ignored for matching yet
// kept in the reported line.
TEST(ParseUfwStatus, LinesAsTheyStand) {
  // Carriage returns before line feeds go; blanks stay; a last line without a line feed counts.
  const auto verdict = parse_ufw_status(both, "Status: active\r\n  " + v4_http + "  \r\n" +
                                                  v4_https + "\n" + v6_http + "\n" + v6_https);
  EXPECT_EQ(verdict["reason"], "FIREWALL_UFW_RULES_PRESENT_EXTERNAL_POLICY_UNKNOWN");
  EXPECT_EQ(verdict["rules"], (base::json::JsonValue{"Status: active", "  " + v4_http + "  ",
                                                     v4_https, v6_http, v6_https}));
  // Empty input gives no lines, not one empty line, and the rules are still an array.
  const auto empty = parse_ufw_status(both, "");
  EXPECT_EQ(empty["reason"], "FIREWALL_REQUIRES_RULE_REVIEW");
  EXPECT_EQ(empty["rules"], base::json::JsonValue::array());
}

TEST(ParseUfwStatus, OnlyTheFirst128LinesCount) {
  // These 124 lines match no rule; with the four allow rules after them the text is exactly 128
  // lines long.
  std::string filler;
  for (int i = 0; i < 124; ++i)
    filler += "# filler " + std::to_string(i) + "\n";
  // The IPv6 rule for 8443 comes last, so it is the one pushed out when a line is added in front.
  const std::string allows = v4_http + "\n" + v4_https + "\n" + v6_http + "\n" + v6_https + "\n";
  // Allow rules on lines 125 to 128 are seen; one line later the last one is not.
  const auto inside = parse_ufw_status(both, filler + allows);
  EXPECT_EQ(inside["reason"], "FIREWALL_UFW_RULES_PRESENT_EXTERNAL_POLICY_UNKNOWN");
  EXPECT_EQ(inside["rules"].size(), 128u);
  // One status line, 124 fillers and four rules make 129 lines. The last rule falls outside the
  // window, so 8443 lacks its IPv6 rule and the verdict drops to a review.
  const auto beyond = parse_ufw_status(both, "Status: active\n" + filler + allows);
  EXPECT_EQ(beyond["reason"], "FIREWALL_REQUIRES_RULE_REVIEW");
  EXPECT_EQ(beyond["rules"].size(), 128u);
  // A block on line 129 is not seen either.
  const auto late_block =
      parse_ufw_status(both, filler + allows + "Anywhere DENY IN Anywhere\n" + filler);
  EXPECT_EQ(late_block["state"], "unknown");
  EXPECT_EQ(late_block["rules"].size(), 128u);
  EXPECT_EQ(late_block["rules"][127], v6_https);
}

// The whole line must have the expected form, from "ufw allow" at its very start to the end of the
// comment. No blank is forgiven before the command, after the port or behind the closing quote.
TEST(ParseManagedUfwRuleLine, Lines) {
  struct Case {
    std::string line;
    std::optional<ManagedUfwRule> rule;
  };
  const ManagedUfwRule https{8443, kManagedHttpsRuleComment};
  const ManagedUfwRule http{8080, kManagedHttpRuleComment};
  // The port may have a plus sign and leading zeros, so 0008080 reads as 8080, but its value must
  // lie in 1 to 65535: 65536 and a number of twenty digits are refused, not wrapped. One matching
  // pair of single or double quotes is taken off the comment, or none. Mixed or doubled quotes
  // fail, and a lone quote does not serve as both opening and closing.
  const Case cases[] = {
      {"ufw allow 8443/tcp comment 'KorvelAIServer-managed-https-v1'", https},
      {"ufw allow 8080/tcp comment \"KorvelAIServer-managed-http-v1\"", http},
      {"ufw allow 8080/tcp comment KorvelAIServer-managed-http-v1", http},
      {"ufw allow +8080/tcp comment KorvelAIServer-managed-http-v1", http},
      {"ufw allow 0008080/tcp comment KorvelAIServer-managed-http-v1", http},
      {"ufw allow 1/tcp comment KorvelAIServer-managed-http-v1",
       ManagedUfwRule{1, kManagedHttpRuleComment}},
      {"ufw allow 65535/tcp comment KorvelAIServer-managed-http-v1",
       ManagedUfwRule{65535, kManagedHttpRuleComment}},
      {"ufw allow 65536/tcp comment KorvelAIServer-managed-http-v1", std::nullopt},
      {"ufw allow 99999999999999999999/tcp comment KorvelAIServer-managed-http-v1", std::nullopt},
      {"ufw allow 0/tcp comment KorvelAIServer-managed-http-v1", std::nullopt},
      {"ufw allow -80/tcp comment KorvelAIServer-managed-http-v1", std::nullopt},
      {"ufw allow +/tcp comment KorvelAIServer-managed-http-v1", std::nullopt},
      {"ufw allow /tcp comment KorvelAIServer-managed-http-v1", std::nullopt},
      {"ufw allow 80 /tcp comment KorvelAIServer-managed-http-v1", std::nullopt},
      {" ufw allow 8443/tcp comment 'KorvelAIServer-managed-https-v1'", std::nullopt},
      {"ufw allow 8443/tcp comment 'another comment'", std::nullopt},
      {"ufw allow 8443/tcp comment 'KorvelAIServer-managed-https-v1\"", std::nullopt},
      {"ufw allow 8443/tcp comment 'KorvelAIServer-managed-https-v1' ", std::nullopt},
      {"ufw allow 8443/tcp comment ''KorvelAIServer-managed-https-v1''", std::nullopt},
      {"ufw allow 8443/tcp comment '", std::nullopt},
      {"ufw allow 8443/tcp comment ", std::nullopt},
      {"ufw allow 8443/tcp", std::nullopt},
      {"ufw allow 8443/udp comment 'KorvelAIServer-managed-https-v1'", std::nullopt},
      {"ufw deny 8443/tcp comment 'KorvelAIServer-managed-https-v1'", std::nullopt},
      {"ufw allow proto tcp from any to any port 8443 comment 'KorvelAIServer-managed-https-v1'",
       std::nullopt},
  };
  for (const Case& c : cases) {
    // A refused line gives an empty optional, so the comparison covers both outcomes; for an
    // accepted line it checks the port and the comment together.
    const auto rule = parse_managed_ufw_rule_line(c.line);
    EXPECT_EQ(rule, c.rule) << c.line;
  }
}

// Unmanaged lines are skipped without ending the read: the heading, the rule for 22 with no
// comment and the one for 9000 with a foreign comment. The rule for 8443 appears twice and is
// returned twice, so a caller that wants distinct rules has to remove repeats itself.
TEST(ParseManagedUfwRules, InLineOrderWithDuplicates) {
  const std::string text =
      "Added user rules (see 'ufw status' for running firewall):\r\n"
      "ufw allow 22/tcp\n"
      "ufw allow 8443/tcp comment 'KorvelAIServer-managed-https-v1'\r\n"
      "ufw allow 8080/tcp comment 'KorvelAIServer-managed-http-v1'\n"
      "ufw allow 9000/tcp comment 'someone else'\n"
      "ufw allow 8443/tcp comment 'KorvelAIServer-managed-https-v1'";
  // The first 8443 line ends in a carriage return, which must go before the line is parsed, since
  // nothing may follow the closing quote. The last line has no line feed and still counts.
  EXPECT_EQ(parse_managed_ufw_rules(text),
            (std::vector<ManagedUfwRule>{{8443, kManagedHttpsRuleComment},
                                         {8080, kManagedHttpRuleComment},
                                         {8443, kManagedHttpsRuleComment}}));
  // "(None)" stands where rules would be listed; it gives an empty result, just as empty text
  // does.
  EXPECT_TRUE(
      parse_managed_ufw_rules("Added user rules (see 'ufw status' for running firewall):\n(None)\n")
          .empty());
  EXPECT_TRUE(parse_managed_ufw_rules("").empty());
}

}  // namespace
}  // namespace korvel::platform

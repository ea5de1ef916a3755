/*
 * Checks how a list of program arguments becomes one decision: start the server, print the version
 * or the usage, run a firewall command, or fail with a code. The parser's result is flattened to a
 * line of text, so one table can hold successes and failures side by side. A separate test pins
 * the usage text by length, line count and both ends.
 */
#include "korvel/server/startup/command_line.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace korvel::server::startup {
namespace {

std::string outcome(const std::vector<std::string>& arguments) {
  auto parsed = parse_command_line(arguments);
  if (!parsed) return parsed.error().code;
  return std::visit(
      [](const auto& value) -> std::string {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, PrintVersion>) {
          return "version";
        } else if constexpr (std::is_same_v<T, PrintUsage>) {
          return "usage";
        } else if constexpr (std::is_same_v<T, FirewallCommand>) {
          // A dash stands for a plan that was not given, which sets it apart from any named plan.
          return "firewall plan=" + value.plan.value_or("-") +
                 " remove=" + (value.remove ? "1" : "0");
        } else {
          // The last branch takes whatever alternative is left, so a new one without these members
          // would fail to compile here. A dash marks a missing port and keeps it distinct from
          // port=0.
          std::string text = "start dir=" + value.data_directory.string();
          text += " port=" + (value.port ? std::to_string(*value.port) : std::string("-"));
          if (value.local) text += " local";
          if (value.network) text += " network";
          if (value.disable_https) text += " disable-https";
          return text;
        }
      },
      *parsed);
}

TEST(CommandLine, DecidesTheRunFromTheArguments) {
  struct Case {
    std::vector<std::string> arguments;
    std::string expected;
  };
  // Order matters. A firewall command counts only as the first argument and then checks the rest
  // itself, so "--version" after it is an error. Otherwise "--version" wins, even where a port
  // value is expected. A repeated option keeps its last value, and USE_SYSTEMD is reported only if
  // the whole list reads without error.
  const Case cases[] = {
      {{}, "start dir=/var/lib/korvel-ai-server port=-"},
      {{"--service"}, "start dir=/var/lib/korvel-ai-server port=-"},
      {{"--port", "8080", "--port", "9090"}, "start dir=/var/lib/korvel-ai-server port=9090"},
      {{"--port", "+8080"}, "start dir=/var/lib/korvel-ai-server port=8080"},
      {{"--port", "0"}, "start dir=/var/lib/korvel-ai-server port=0"},
      {{"--port", "65535"}, "start dir=/var/lib/korvel-ai-server port=65535"},
      {{"--port", "-1"}, "INVALID_PORT"},
      {{"--port", ""}, "INVALID_PORT"},
      {{"--port", "+"}, "INVALID_PORT"},
      {{"--port", "-"}, "INVALID_PORT"},
      {{"--port", "65536"}, "INVALID_PORT"},
      {{"--port", "8o80"}, "INVALID_PORT"},
      {{"--port", "99999999999999999999"}, "INVALID_PORT"},
      {{"--port"}, "MISSING_PORT"},
      {{"--data-dir"}, "MISSING_DATA_DIR"},
      {{"--data-dir", "--local"}, "start dir=--local port=-"},
      {{"--data-dir", ""}, "start dir= port=-"},
      {{"--data-dir", "/a", "--data-dir", "/b", "--local", "--network", "--disable-https"},
       "start dir=/b port=- local network disable-https"},
      {{"--data-dir", "/a\xFF"}, "UNKNOWN_ARGUMENT"},
      {{"--bogus", "--version"}, "version"},
      {{"--bogus", "--help"}, "usage"},
      {{"--help", "--version"}, "version"},
      {{"--port", "--version"}, "version"},
      {{"--VERSION"}, "UNKNOWN_ARGUMENT"},
      {{"--install-service", "--bogus"}, "UNKNOWN_ARGUMENT"},
      {{"--install-service", "--port", "80"}, "USE_SYSTEMD"},
      {{"--stop-service"}, "USE_SYSTEMD"},
      {{"--port", "x", "--install-service"}, "INVALID_PORT"},
      {{"--apply-network-plan"}, "INVALID_FIREWALL_ARGUMENTS"},
      {{"--apply-network-plan", "n1"}, "firewall plan=n1 remove=0"},
      {{"--apply-network-plan", "n1", "x"}, "INVALID_FIREWALL_ARGUMENTS"},
      {{"--sync-network-firewall"}, "firewall plan=- remove=0"},
      {{"--sync-network-firewall", "x"}, "INVALID_FIREWALL_ARGUMENTS"},
      {{"--remove-managed-firewall"}, "firewall plan=- remove=1"},
      {{"--remove-managed-firewall", "--version"}, "INVALID_FIREWALL_ARGUMENTS"},
      {{"--local", "--sync-network-firewall"}, "UNKNOWN_ARGUMENT"},
  };
  for (const auto& c : cases) {
    std::string joined;
    // The brackets make an empty argument visible in a failure message, as [].
    for (const auto& a : c.arguments)
      joined += "[" + a + "]";
    EXPECT_EQ(outcome(c.arguments), c.expected) << joined;
  }
}

TEST(CommandLine, UsageIsTheFixedTenLines) {
  // Counts bytes, so any edit to the text must update this number.
  EXPECT_EQ(usage_text.size(), 523u);
  EXPECT_EQ(std::count(usage_text.begin(), usage_text.end(), '\n'), 10);
  EXPECT_TRUE(usage_text.starts_with("Korvel AI Server\n  --data-dir <path>  Stockage"));
  EXPECT_TRUE(usage_text.ends_with("  --version          Version\n"));
}

}  // namespace
}  // namespace korvel::server::startup

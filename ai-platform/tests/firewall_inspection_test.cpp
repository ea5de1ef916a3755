// The firewall tools and the inspection's decision table: the run of one tool (its fixed
// environment, input written while output is read, the output and time limits, a hung tool
// killed and reaped), the verdict against the ufw and firewall-cmd stand-ins with their knobs,
// and Debian's real ufw where it is installed: inactive on this machine, and its added listing
// (in a private mount namespace over a copy of its configuration) read as the stand-in's.
#include "korvel/platform/firewall_inspection.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "child_test_support.hpp"
#include "korvel/platform/ufw_rules.hpp"
#include "korvel/testing/files.hpp"
#include "korvel/testing/run_program.hpp"

namespace korvel::platform {
namespace {

namespace fs = std::filesystem;
using base::json::JsonValue;
using korvel::testing::TempFolder;
using korvel::testing::write_file;
using namespace std::chrono_literals;

const FirewallTarget both{8080, true, 8443, true};

std::optional<std::string> run_tool(std::filesystem::path program,
                                    std::vector<std::string> arguments,
                                    std::optional<std::string> input = std::nullopt) {
  boost::asio::io_context io;
  auto result = testing::run(
      io, run_firewall_command(std::move(program), std::move(arguments), std::move(input)));
  if (!result) throw std::runtime_error("the tool run did not end in time");
  return *result;
}

std::vector<std::string> keys_of(const JsonValue& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items())
    keys.push_back(key);
  return keys;
}

TEST(RunFirewallCommand, FixedEnvironmentAndNoStandardError) {
  EXPECT_EQ(run_tool("/usr/bin/env", {}), "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nLC_ALL=C.UTF-8\n");
  EXPECT_EQ(run_tool("/bin/sh", {"-c", "echo out; echo err >&2"}), "out\n");
  // Arguments go as they are, without a shell.
  EXPECT_EQ(run_tool("/bin/echo", {"a b", "$HOME", "*"}), "a b $HOME *\n");
}

TEST(RunFirewallCommand, InputIsWrittenWhileOutputIsRead) {
  // Larger than a pipe holds both ways: written first, a tool echoing it would block forever.
  std::string input(200 * 1024, 'i');
  input += "\n";
  EXPECT_EQ(run_tool("/bin/cat", {}, input), input);
  EXPECT_EQ(run_tool("/bin/cat", {}), "");
  EXPECT_EQ(run_tool("/bin/cat", {}, ""), "");
  // A tool that exits without reading makes the write fail: no answer, and no SIGPIPE here.
  EXPECT_EQ(run_tool("/bin/true", {}, std::string(1 << 20, 'x')), std::nullopt);
}

TEST(RunFirewallCommand, WhatCountsAsNoAnswer) {
  struct Case {
    std::string script;
    std::optional<std::string> output;
  };
  const std::string at_limit = "head -c 262144 /dev/zero | tr '\\0' x";
  const Case cases[] = {
      {at_limit, std::string(kFirewallOutputLimit, 'x')},
      {"head -c 262145 /dev/zero | tr '\\0' x", std::nullopt},
      {"head -c 307200 /dev/zero | tr '\\0' x; exec sleep 3600", std::nullopt},
      {"echo partial; exit 1", std::nullopt},
      {"echo partial; kill -9 $$", std::nullopt},
      {"printf 'Status: active\\n\\377\\n'", std::nullopt},
      {"printf ''", std::string()},
  };
  for (const Case& c : cases)
    EXPECT_EQ(run_tool("/bin/sh", {"-c", c.script}), c.output) << c.script;
  EXPECT_EQ(run_tool("/nonexistent/tool", {}), std::nullopt);
  EXPECT_EQ(run_tool("sh", {"-c", "echo relative"}), std::nullopt);
}

// A tool that answers too much while it reads none of its input is stopped at once: the run
// ends with the clock standing still, long before the limit.
TEST(RunFirewallCommand, RefusedAnswerEndsTheRunAtOnce) {
  base::ManualClock clock;
  boost::asio::io_context io;
  std::optional<std::optional<std::string>> result;
  boost::asio::co_spawn(
      io,
      testing::store_result(
          run_firewall_command("/bin/sh",
                               {"-c", "head -c 307200 /dev/zero | tr '\\0' x; exec sleep 3600"},
                               std::string(1 << 20, 'x'), clock),
          result),
      boost::asio::detached);
  io.run_for(5s);
  EXPECT_TRUE(io.stopped());
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, std::nullopt);
}

// A tool that neither reads its input nor ends: it runs up to the last moment of the limit
// and is gone, reaped, at it.
TEST(RunFirewallCommand, HungToolIsKilledAtTheLimitAndReaped) {
  TempFolder dir;
  const fs::path pid_file = dir / "pid";
  base::ManualClock clock;
  boost::asio::io_context io;
  std::optional<std::optional<std::string>> result;
  boost::asio::co_spawn(
      io,
      testing::store_result(
          run_firewall_command("/bin/sh",
                               {"-c", "echo $$ > \"$0\"; exec sleep 3600", pid_file.string()},
                               std::string(1 << 20, 'x'), clock),
          result),
      boost::asio::detached);
  std::thread runner([&] { io.run(); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  pid_t pid = 0;
  ASSERT_TRUE(testing::eventually([&] {
    std::ifstream in(pid_file);
    return static_cast<bool>(in >> pid) && pid > 0;
  }));
  clock.advance(kFirewallCommandTimeLimit - 1ms);
  EXPECT_FALSE(testing::is_dead(pid));
  EXPECT_FALSE(result);
  clock.advance(1ms);
  runner.join();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, std::nullopt);
  EXPECT_FALSE(testing::is_unreaped_child(pid));
  EXPECT_TRUE(testing::is_dead(pid));
}

// The stand-ins in a folder of their own, with their knobs beside them.
class FirewallInspection : public ::testing::Test {
 protected:
  void install(const std::string& tool, const std::string& knobs = "") {
    fs::copy_file(fs::path(KORVEL_STANDINS_DIR) / tool, dir / tool,
                  fs::copy_options::overwrite_existing);
    write_file(dir / (tool + ".env"), knobs);
  }

  FirewallTools tools() const { return {dir / "firewall-cmd", dir / "ufw"}; }

  JsonValue inspect(const FirewallTarget& target = both) {
    boost::asio::io_context io;
    auto verdict = testing::run(io, inspect_firewall(target, tools()), 30s);
    if (!verdict) throw std::runtime_error("the inspection did not end in time");
    return *verdict;
  }

  // The status text the ufw stand-in prints now.
  std::string ufw_status() {
    auto text = run_tool(dir / "ufw", {"status", "verbose"});
    return text.value_or("");
  }

  TempFolder dir;
};

TEST_F(FirewallInspection, InvalidTargetsRunNoTool) {
  // Both tools would leave a mark if they were run.
  const std::string recorder = "#!/bin/sh\ntouch \"$(dirname \"$0\")/ran\"\necho running\n";
  write_file(dir / "firewall-cmd", recorder);
  write_file(dir / "ufw", recorder);
  fs::permissions(dir / "firewall-cmd", fs::perms::owner_all);
  fs::permissions(dir / "ufw", fs::perms::owner_all);
  const FirewallTarget invalid[] = {
      {0, true, std::nullopt, true},
      {8080, true, 0, true},
      {8080, true, 8080, true},
      {0, false, 8443, false},
  };
  for (const auto& target : invalid) {
    EXPECT_EQ(inspect(target), (JsonValue{{"manager", "unknown"},
                                          {"state", "unknown"},
                                          {"reason", "INVALID_FIREWALL_TARGET"}}));
  }
  EXPECT_FALSE(fs::exists(dir / "ran"));
  // A valid target runs them.
  EXPECT_EQ(inspect()["manager"], "firewalld");
  EXPECT_TRUE(fs::exists(dir / "ran"));
}

TEST_F(FirewallInspection, Firewalld) {
  struct Case {
    std::string knobs;
    JsonValue zones;
  };
  const Case cases[] = {
      {"", "public\n  interfaces: eth0\n"},
      {"STANDIN_ZONES='  trusted\\n  sources: 10.0.0.0/8\\n\\n'\n",
       "  trusted\n  sources: 10.0.0.0/8\n\n"},
      {"STANDIN_ZONES_FAIL=1\n", nullptr},
      {"STANDIN_ZONES='\\377\\n'\n", nullptr},
  };
  install("ufw");
  for (const Case& c : cases) {
    install("firewall-cmd", c.knobs);
    const JsonValue verdict = inspect();
    EXPECT_EQ(keys_of(verdict),
              (std::vector<std::string>{"manager", "state", "reason", "active_zones"}));
    EXPECT_EQ(verdict["manager"], "firewalld") << c.knobs;
    EXPECT_EQ(verdict["state"], "unknown") << c.knobs;
    EXPECT_EQ(verdict["reason"], "FIREWALL_MANUAL_CONFIGURATION") << c.knobs;
    EXPECT_EQ(verdict["active_zones"], c.zones) << c.knobs;
  }
}

TEST_F(FirewallInspection, UfwVerdicts) {
  struct Case {
    const char* what;
    bool firewall_cmd;
    std::string firewalld_knobs;
    std::string ufw_knobs;
    const char* manager;
    const char* reason;
  };
  const Case cases[] = {
      {"firewalld stopped, ufw inactive", true, "STANDIN_RUNNING=0\n", "STANDIN_INACTIVE=1\n",
       "ufw", "FIREWALL_INACTIVE"},
      {"no firewalld, ufw inactive", false, "", "STANDIN_INACTIVE=1\n", "ufw", "FIREWALL_INACTIVE"},
      {"both status lines count as inactive", false, "", "STANDIN_RULES='Status: inactive'\n",
       "ufw", "FIREWALL_INACTIVE"},
      {"active, rules for review", false, "", "STANDIN_UNMANAGED='8080'\n", "ufw",
       "FIREWALL_REQUIRES_RULE_REVIEW"},
      {"active, all ports open", false, "", "STANDIN_UNMANAGED='8080 8443'\n", "ufw",
       "FIREWALL_UFW_RULES_PRESENT_EXTERNAL_POLICY_UNKNOWN"},
      {"active, a full deny", false, "",
       "STANDIN_UNMANAGED='8080 8443'\n"
       "STANDIN_RULES='Anywhere                   DENY IN     Anywhere'\n",
       "ufw", "FIREWALL_EXPLICIT_BLOCK"},
      {"exit 1", false, "", "STANDIN_MODE=fail\n", "ufw", "FIREWALL_INSPECTION_UNAVAILABLE"},
      {"300 KiB", false, "", "STANDIN_MODE=oversized\n", "ufw", "FIREWALL_INSPECTION_UNAVAILABLE"},
      {"invalid UTF-8", false, "", "STANDIN_MODE=garbage\n", "ufw",
       "FIREWALL_INSPECTION_UNAVAILABLE"},
      {"neither status line", false, "", "STANDIN_MODE=oversized\nSTANDIN_BYTES=10\n", "ufw",
       "FIREWALL_INSPECTION_UNAVAILABLE"},
  };
  for (const Case& c : cases) {
    fs::remove(dir / "firewall-cmd");
    if (c.firewall_cmd) install("firewall-cmd", c.firewalld_knobs);
    fs::remove(dir / "ufw.state");
    install("ufw", c.ufw_knobs);
    const JsonValue verdict = inspect();
    EXPECT_EQ(verdict["manager"], c.manager) << c.what;
    EXPECT_EQ(verdict["reason"], c.reason) << c.what;
    const bool rule_verdict = verdict.contains("rules");
    EXPECT_EQ(keys_of(verdict).size(), rule_verdict ? 4u : 3u) << c.what;
    if (rule_verdict) {
      EXPECT_EQ(verdict, parse_ufw_status(both, ufw_status())) << c.what;
    } else {
      EXPECT_EQ(verdict["state"], "unknown") << c.what;
    }
  }
}

TEST_F(FirewallInspection, WithoutAnswersTheManagerIsWhereUfwIsInstalled) {
  EXPECT_EQ(inspect(), (JsonValue{{"manager", "unknown"},
                                  {"state", "unknown"},
                                  {"reason", "FIREWALL_INSPECTION_UNAVAILABLE"}}));
  // Followed through a link: a dangling one is no ufw, one to a failing tool is.
  fs::create_symlink(dir / "ufw-real", dir / "ufw");
  EXPECT_EQ(inspect()["manager"], "unknown");
  fs::copy_file(fs::path(KORVEL_STANDINS_DIR) / "ufw", dir / "ufw-real");
  write_file(dir / "ufw.env", "STANDIN_MODE=fail\n");
  EXPECT_EQ(inspect(), (JsonValue{{"manager", "ufw"},
                                  {"state", "unknown"},
                                  {"reason", "FIREWALL_INSPECTION_UNAVAILABLE"}}));
}

// Every tool hangs: each run ends at its own limit, so the inspection ends after two of them.
TEST_F(FirewallInspection, HungToolsEndWithinTheirLimits) {
  install("firewall-cmd", "STANDIN_HANG=1\n");
  install("ufw", "STANDIN_MODE=hang\n");
  base::ManualClock clock;
  boost::asio::io_context io;
  std::optional<JsonValue> verdict;
  boost::asio::co_spawn(io, testing::store_result(inspect_firewall(both, tools(), clock), verdict),
                        boost::asio::detached);
  std::thread runner([&] { io.run(); });
  for (int run = 0; run < 2; ++run) {
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(kFirewallCommandTimeLimit);
  }
  runner.join();
  ASSERT_TRUE(verdict);
  EXPECT_EQ(*verdict, (JsonValue{{"manager", "ufw"},
                                 {"state", "unknown"},
                                 {"reason", "FIREWALL_INSPECTION_UNAVAILABLE"}}));
  EXPECT_TRUE(testing::has_no_children());
}

bool real_ufw_usable() {
  return ::geteuid() == 0 && fs::exists("/usr/sbin/ufw");
}

// This machine's ufw, installed but never enabled, is what the inspection finds when
// firewalld is absent.
TEST_F(FirewallInspection, RealInactiveUfw) {
  if (!real_ufw_usable()) GTEST_SKIP() << "needs root and Debian's ufw";
  auto status = run_tool("/usr/sbin/ufw", {"status", "verbose"});
  if (!status || status->find("Status: inactive") == std::string::npos)
    GTEST_SKIP() << "this machine's ufw is active";
  boost::asio::io_context io;
  auto verdict = testing::run(io, inspect_firewall(both, {dir / "no-firewall-cmd"}), 30s);
  ASSERT_TRUE(verdict);
  EXPECT_EQ(*verdict,
            (JsonValue{{"manager", "ufw"}, {"state", "unknown"}, {"reason", "FIREWALL_INACTIVE"}}));
}

// The commands the firewall command gives ufw, run against the real (inactive) ufw in a
// private mount namespace over a copy of /etc/ufw, and against the stand-in: both print the
// same listings, and the managed rules read from them are the system's own.
TEST_F(FirewallInspection, RealUfwAddedListingMatchesTheStandIn) {
  if (!real_ufw_usable()) GTEST_SKIP() << "needs root and Debian's ufw";
  const std::string steps =
      "$UFW allow 22/tcp >/dev/null && "
      "$UFW allow 8080/tcp comment KorvelAIServer-managed-http-v1 >/dev/null && "
      "$UFW allow 8443/tcp comment 'KorvelAIServer-managed-https-v1' >/dev/null && "
      "$UFW allow 9000/tcp comment 'not ours' >/dev/null && "
      "$UFW show added && "
      "$UFW --force delete allow 8080/tcp comment KorvelAIServer-managed-http-v1 >/dev/null && "
      "$UFW --force delete allow 9000/tcp comment 'another' >/dev/null && "
      "$UFW show added && $UFW status numbered";
  fs::create_directory(dir / "etc-ufw");
  auto real = korvel::testing::run_program(
      "/usr/bin/unshare",
      {"-m", "--propagation", "private", "sh", "-c",
       "cp -a /etc/ufw/. \"$0\"/ && mount --bind \"$0\" /etc/ufw || exit 77; UFW=/usr/sbin/ufw; " +
           steps,
       (dir / "etc-ufw").string()});
  if (real.exit_code == 77) GTEST_SKIP() << "no private mount namespace here: " << real.err;
  ASSERT_EQ(real.exit_code, 0) << real.err;
  install("ufw", "STANDIN_INACTIVE=1\n");
  auto standin = korvel::testing::run_program(
      "/bin/sh", {"-c", "UFW=\"$0\"; " + steps, (dir / "ufw").string()});
  ASSERT_EQ(standin.exit_code, 0) << standin.err;
  EXPECT_EQ(standin.out, real.out);
  const std::string first = real.out.substr(0, real.out.find("Added user rules", 1));
  EXPECT_EQ(parse_managed_ufw_rules(first),
            (std::vector<ManagedUfwRule>{{8080, kManagedHttpRuleComment},
                                         {8443, kManagedHttpsRuleComment}}));
  EXPECT_EQ(parse_managed_ufw_rules(real.out.substr(first.size())),
            (std::vector<ManagedUfwRule>{{8443, kManagedHttpsRuleComment}}));
}

}  // namespace
}  // namespace korvel::platform

namespace korvel::platform {
namespace {

// Debian's ufw, active, in a network namespace of its own over copies of its configuration
// (without its kernel settings, which are not all per namespace): its status texts read as
// the stand-in's do, and give the verdicts the rules call for.
TEST_F(FirewallInspection, RealActiveUfw) {
  if (!real_ufw_usable()) GTEST_SKIP() << "needs root and Debian's ufw";
  const std::string steps =
      "$UFW allow 8080/tcp comment KorvelAIServer-managed-http-v1 >/dev/null && "
      "$UFW allow 8443/tcp comment KorvelAIServer-managed-https-v1 >/dev/null && "
      "$UFW allow 22/tcp >/dev/null && $UFW status verbose && echo == && "
      "$UFW status numbered && echo ==";
  const std::string blocking = " && $UFW reject 8443/tcp >/dev/null && $UFW status verbose";
  fs::create_directories(dir / "real/etc");
  fs::create_directories(dir / "real/default");
  auto real = korvel::testing::run_program(
      "/usr/bin/unshare",
      {"-n", "-m", "--propagation", "private", "sh", "-c",
       "cp -a /etc/ufw/. \"$0/etc\" && cp /etc/default/ufw \"$0/default/ufw\" && "
       ": > \"$0/sysctl.conf\" && "
       "sed -i \"s|^IPT_SYSCTL=.*|IPT_SYSCTL=$0/sysctl.conf|\" \"$0/default/ufw\" && "
       "mount --bind \"$0/etc\" /etc/ufw && mount --bind \"$0/default/ufw\" /etc/default/ufw "
       "|| exit 77; UFW=/usr/sbin/ufw; $UFW --force enable >/dev/null || exit 78; " +
           steps + blocking,
       (dir / "real").string()});
  if (real.exit_code == 77) GTEST_SKIP() << "no private namespaces here: " << real.err;
  if (real.exit_code == 78) GTEST_SKIP() << "the kernel refuses ufw's tables here: " << real.err;
  ASSERT_EQ(real.exit_code, 0) << real.err;
  install("ufw");
  auto standin = korvel::testing::run_program(
      "/bin/sh", {"-c", "UFW=\"$0\"; " + steps, (dir / "ufw").string()});
  ASSERT_EQ(standin.exit_code, 0) << standin.err;
  const std::size_t end_of_listings = real.out.rfind("==\n") + 3;
  EXPECT_EQ(standin.out, real.out.substr(0, end_of_listings));
  const std::string open = real.out.substr(0, real.out.find("==\n"));
  EXPECT_EQ(parse_ufw_status(both, open)["reason"],
            "FIREWALL_UFW_RULES_PRESENT_EXTERNAL_POLICY_UNKNOWN");
  const JsonValue rejected = parse_ufw_status(both, real.out.substr(end_of_listings));
  EXPECT_EQ(rejected["state"], "blocked");
  EXPECT_EQ(rejected["reason"], "FIREWALL_EXPLICIT_BLOCK");
}

}  // namespace
}  // namespace korvel::platform

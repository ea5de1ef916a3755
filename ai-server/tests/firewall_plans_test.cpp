// The plan rules and limits: identifiers, targets and profiles, the census of the plans
// folder (what counts, what is deleted, what is left alone), and the reconnect addresses
// of a diagnostic.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "korvel/base/clock.hpp"
#include "korvel/base/json.hpp"
#include "korvel/core/validation.hpp"
#include "korvel/server/network/diagnostics.hpp"
#include "korvel/server/network/firewall_plans.hpp"
#include "korvel/server/network/plan_file.hpp"
#include "korvel/testing/files.hpp"

namespace korvel::server::network {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using json::JsonValue;

TEST(PlanRules, LowerHex32) {
  const std::vector<std::pair<std::string, bool>> rows = {
      {"0123456789abcdef0123456789abcdef", true},
      {"0123456789ABCDEF0123456789abcdef", false},
      {"0123456789abcdef0123456789abcde", false},
      {"0123456789abcdef0123456789abcdef0", false},
      {"0123456789abcdef0123456789abcdeg", false},
      {"01234567-89ab-cdef-0123-456789abcd", false},
      {"", false},
  };
  for (const auto& [text, valid] : rows)
    EXPECT_EQ(is_lower_hex32(text), valid) << text;
}

// A plan whose id is valid, so the ports and profiles passed in decide the target check. Expiry,
// baseline and mac keep their defaults; the accepted rows below pass without them.
PlanDocument plan_with(std::uint16_t http, std::optional<std::uint16_t> https,
                       std::vector<std::string> profiles) {
  PlanDocument plan;
  plan.id = "0123456789abcdef0123456789abcdef";
  plan.target = {.http_port = http, .http_required = true, .https_port = https, .network = true};
  plan.profiles = std::move(profiles);
  return plan;
}

TEST(PlanRules, TargetAndProfiles) {
  struct Row {
    PlanDocument plan;
    bool valid;
    std::string why;
  };
  // Everything but the id comes from an accepted row, so the id alone causes the refusal.
  PlanDocument upper_id = plan_with(8080, std::nullopt, {"Public"});
  upper_id.id = "0123456789ABCDEF0123456789abcdef";
  // A repeated profile is accepted as long as there are no more than three entries, and names have
  // to match to the letter. An absent HTTPS port is fine, but one present as 0 or equal to the
  // HTTP port is refused.
  const std::vector<Row> rows = {
      {plan_with(8080, std::nullopt, {"Public"}), true, "one profile"},
      {plan_with(8080, 8443, {"Domain", "Private", "Public"}), true, "three profiles"},
      {plan_with(8080, std::nullopt, {"Public", "Public"}), true, "a repetition"},
      {plan_with(8080, std::nullopt, {}), false, "no profile"},
      {plan_with(8080, std::nullopt, {"Public", "Private", "Domain", "Public"}), false, "four"},
      {plan_with(8080, std::nullopt, {"public"}), false, "lower case"},
      {plan_with(8080, std::nullopt, {"Public "}), false, "trailing space"},
      {plan_with(0, std::nullopt, {"Public"}), false, "HTTP port 0"},
      {plan_with(8080, 0, {"Public"}), false, "HTTPS port 0"},
      {plan_with(8080, 8080, {"Public"}), false, "HTTPS port equal to HTTP"},
      {upper_id, false, "upper-case id"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(is_valid_plan_target(row.plan), row.valid) << row.why;
}

class PlanCensus : public ::testing::Test {
 protected:
  static constexpr std::uint64_t now = 1767225600;

  fs::path folder() const { return temp_.path(); }

  // A well-formed plan file named after `id` that expires at `expires_at`.
  fs::path write_plan(const std::string& name, std::uint64_t expires_at) {
    // `name` is the whole file name, ending included, so a test can also write well-formed plans
    // under names the census must pass over. The id inside is the same in every file and does not
    // have to match the name for a plan to be counted.
    PlanDocument plan = plan_with(8080, std::nullopt, {"Public"});
    plan.expires_at = expires_at;
    plan.baseline = std::string(64, 'a');
    plan.mac = std::string(64, 'b');
    const fs::path path = folder() / name;
    // The temporary stream is closed at the end of the statement, so the text is written out
    // before the census reads it.
    std::ofstream(path) << json::write_json_pretty(plan);
    return path;
  }

  // 28 fixed digits and the number as four hex digits make 32: id(10) ends in 000a.
  static std::string id(int n) {
    std::string text = "0123456789abcdef0123456789ab";
    char tail[8];
    std::snprintf(tail, sizeof tail, "%04x", n);
    return text + tail;
  }

  std::set<std::string> names() const {
    // A set, because directory_iterator gives no particular order and two listings are compared.
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder()))
      out.insert(entry.path().filename());
    return out;
  }

  korvel::testing::TempFolder temp_;
};

// Nine plans with 300 seconds left and one expiring at `now` make ten. A plan is dead once its
// expiry lies before `now`, so the two earlier ones are deleted during the count.
TEST_F(PlanCensus, CountsLivePlansAndDeletesOnlyExpiredOnes) {
  for (int n = 0; n < 9; ++n)
    write_plan(id(n) + ".json", now + 300);
  write_plan(id(9) + ".json", now);  // expires this second: still live
  write_plan(id(10) + ".json", now - 1);
  write_plan(id(11) + ".json", now - 1000);
  auto counted = census_live_plans(folder(), now);
  ASSERT_TRUE(counted.has_value());
  EXPECT_EQ(*counted, 10u);
  EXPECT_FALSE(fs::exists(folder() / (id(10) + ".json")));
  EXPECT_FALSE(fs::exists(folder() / (id(11) + ".json")));
  EXPECT_TRUE(fs::exists(folder() / (id(9) + ".json")));
}

TEST_F(PlanCensus, LeavesEverythingElseAloneAndUncounted) {
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF.json";
  // The plans written through write_plan in this test are expired, so one wrongly recognised would
  // be deleted and show up in the comparison of names.
  write_plan(upper, now - 1);
  write_plan(id(1) + ".txt", now - 1);
  write_plan(id(2) + ".json.tmp", now - 1);
  write_plan(id(3), now - 1);
  // The target has no plan name but the link to it does, so what is tested is that a symbolic link
  // is neither counted nor removed.
  const fs::path target = write_plan("elsewhere", now - 1);
  fs::create_symlink(target, folder() / (id(4) + ".json"));
  // A valid name and an expired plan: the second hard link is the one thing that keeps the census
  // from deleting it.
  const fs::path linked = write_plan(id(5) + ".json", now - 1);
  fs::create_hard_link(linked, folder() / "second-name");
  // A plan of 40 KiB does not end within the reading limit.
  {
    PlanDocument big = plan_with(8080, std::nullopt, {"Public"});
    big.observed_profiles = std::string(40 * 1024, 'z');
    std::ofstream(folder() / (id(6) + ".json")) << json::write_json_pretty(big);
  }
  std::ofstream(folder() / (id(7) + ".json")) << "{\"id\":";
  fs::create_directory(folder() / (id(8) + ".json"));
  // The byte e9 alone is not valid UTF-8. Cutting four digits off the id makes room for the four
  // bytes in front, so the stem is still 32 bytes long.
  std::ofstream(folder() / ("caf\xe9" + id(9).substr(4) + ".json")) << "x";
  std::ofstream(folder() / "configuration.lock");

  const auto before = names();
  auto counted = census_live_plans(folder(), now);
  ASSERT_TRUE(counted.has_value());
  EXPECT_EQ(*counted, 0u);
  EXPECT_EQ(names(), before);
}

TEST_F(PlanCensus, UnlistableFolderIsAStorageError) {
  // A folder that cannot be listed has to be an error; a count of 0 would look like a folder
  // without live plans.
  auto counted = census_live_plans(folder() / "missing", now);
  ASSERT_FALSE(counted.has_value());
  EXPECT_EQ(counted.error().status, 500);
}

ExaminedExposure exposure(core::Access access, std::optional<tls::TlsConfig> tls = {}) {
  core::Settings settings = core::default_settings();
  settings.port = 32180;
  settings.access = access;
  return {settings, std::move(tls)};
}

platform::NetworkInterface interface(std::string name, std::string ip) {
  platform::NetworkInterface entry;
  entry.name = std::move(name);
  entry.address.ip = boost::asio::ip::make_address(ip);
  return entry;
}

// Joins scope and address into one text per entry and keeps their order, so one comparison covers
// all three.
std::vector<std::string> urls(const JsonValue& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries)
    out.push_back(entry["scope"].get<std::string>() + " " + entry["url"].get<std::string>());
  return out;
}

TEST(ReconnectEntries, HttpsAloneWithTls) {
  struct Row {
    std::uint16_t https_port;
    std::optional<std::uint16_t> public_port;
    std::string url;
  };
  // The public port wins over the other one when both are given, and 443 is left out of the
  // address as the default of https: 8443 with a public 443 gives no port, 443 with a public 8443
  // gives :8443.
  const std::vector<Row> rows = {
      {443, std::nullopt, "configured_https https://ai.example/settings"},
      {8443, 443, "configured_https https://ai.example/settings"},
      {443, 8443, "configured_https https://ai.example:8443/settings"},
      {8443, std::nullopt, "configured_https https://ai.example:8443/settings"},
  };
  const std::vector<platform::NetworkInterface> interfaces = {interface("eth0", "192.0.2.7")};
  for (const Row& row : rows) {
    tls::TlsConfig config;
    config.mode = json::OpenEnum<tls::TlsMode>::from_text("reverse_proxy");
    config.domain = "ai.example";
    config.https_port = row.https_port;
    config.public_https_port = row.public_port;
    // Network access and a usable interface are given, yet the configured name is the single entry
    // expected: with TLS neither loopback nor interface addresses are offered.
    EXPECT_EQ(urls(reconnect_entries(exposure(core::Access::network, config), interfaces)),
              std::vector<std::string>{row.url});
  }
}

TEST(ReconnectEntries, LoopbackThenUsableInterfaceAddresses) {
  const std::vector<platform::NetworkInterface> interfaces = {
      interface("lo", "127.0.0.1"),     interface("lo", "127.8.9.1"),
      interface("lo", "::1"),           interface("eth0", "192.0.2.7"),
      interface("eth0", "2001:db8::7"), interface("eth0", "febf::1"),
      interface("eth1", "192.0.2.7"),   interface("any", "0.0.0.0"),
      interface("any", "::"),           interface("eth2", "2001:db8:0:0:1:0:0:1"),
  };
  const std::string loopback = "server_loopback http://127.0.0.1:32180/settings";
  EXPECT_EQ(urls(reconnect_entries(exposure(core::Access::network), interfaces)),
            (std::vector<std::string>{
                loopback,
                "server_interface http://192.0.2.7:32180/settings",
                "server_interface http://[2001:db8::7]:32180/settings",
                "server_interface http://[2001:db8::1:0:0:1]:32180/settings",
            }));
  EXPECT_EQ(urls(reconnect_entries(exposure(core::Access::local), interfaces)),
            std::vector<std::string>{loopback});
  EXPECT_EQ(urls(reconnect_entries(exposure(core::Access::network), std::nullopt)),
            std::vector<std::string>{loopback});

  // Only the first 64 listed addresses are looked at.
  std::vector<platform::NetworkInterface> many(64, interface("lo", "127.0.0.1"));
  // The 65th entry. The 64 before it are loopback addresses that add nothing to the answer but
  // still use up the limit.
  many.push_back(interface("eth0", "192.0.2.7"));
  EXPECT_EQ(urls(reconnect_entries(exposure(core::Access::network), many)),
            std::vector<std::string>{loopback});
}

TEST(ResolveHostAddresses, SortedDistinctTextsOrNone) {
  const auto resolve = [](std::string host) {
    boost::asio::io_context io;
    auto done =
        boost::asio::co_spawn(io, resolve_host_addresses(std::move(host), std::chrono::seconds(3)),
                              boost::asio::use_future);
    io.run();
    return done.get();
  };
  const auto local = resolve("localhost");
  ASSERT_TRUE(local.has_value());
  EXPECT_TRUE(std::is_sorted(local->begin(), local->end()));
  EXPECT_EQ(std::set<std::string>(local->begin(), local->end()).size(), local->size());
  EXPECT_NE(std::find(local->begin(), local->end(), "127.0.0.1"), local->end());
  // The ending .invalid is reserved for names that do not exist. Failure is an empty optional, not
  // an empty list.
  EXPECT_EQ(resolve("name.invalid"), std::nullopt);
}

// A diagnostic and the plan requests made from it, on a manual wall clock and with no
// firewall tool installed.
class PlanFreshness : public ::testing::Test {
 protected:
  static constexpr std::int64_t start = 1767225600;

  // Members are built in the order of their declaration, so the folder and the clock exist before
  // the records that take them.
  PlanFreshness()
      : clock_(std::chrono::system_clock::time_point(std::chrono::seconds(start))),
        records_(folder_.path(), clock_, initial()),
        tls_(folder_.path()) {}

  static core_state::CoreState initial() {
    core_state::CoreState state;
    state.settings = core::default_settings();
    state.security.secret = "unit-test-secret";
    return state;
  }

  // Neither path exists, so the outcome does not depend on the tools of the machine running the
  // test.
  platform::FirewallTools tools() const {
    return {folder_.path() / "no-firewall-cmd", folder_.path() / "no-ufw"};
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.run();
    return done.get();
  }

  JsonValue diagnose() {
    DiagnosticsParts parts{records_, tls_, serving_, clock_, gate_, tools(), "http://127.0.0.1:9/",
                           {}};
    auto answer = run(run_network_check(std::move(parts), DiagnosticRequest{}));
    EXPECT_TRUE(answer.has_value()) << answer.error().code;
    return answer.value_or(JsonValue());
  }

  // Asks for a plan from `diagnostic` with the wall clock put at `at`. The time is set outright
  // rather than advanced, so it can also lie before the diagnostic. Identity and time of the check
  // are passed back as the diagnostic gave them.
  std::string plan_outcome(const JsonValue& diagnostic, std::int64_t at) {
    clock_.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(at)));
    PlanRequest body;
    body.configuration_id = diagnostic["configuration_id"].get<std::string>();
    body.checked_at = diagnostic["checked_at"].get<std::uint64_t>();
    body.profiles = {"Private"};
    PlanParts parts{records_, tls_, clock_, gate_, tools(), folder_.path()};
    auto plan = run(issue_firewall_plan(std::move(parts), std::move(body)));
    if (!plan) return plan.error().code + " " + std::to_string(plan.error().status);
    return "ok";
  }

  korvel::testing::TempFolder folder_;
  base::ManualClock clock_;
  core_state::CoreLock records_;
  tls::TlsRecord tls_;
  std::atomic<bool> serving_{false};
  CheckGate gate_;
};

TEST_F(PlanFreshness, ThirtySecondsAtMostAndNeverAhead) {
  const JsonValue diagnostic = diagnose();
  ASSERT_EQ(diagnostic["checked_at"], start);
  // Ages in seconds: 30 is still fresh and 31 stale, and a diagnostic from one second in the
  // future is refused like an old one.
  const std::vector<std::pair<std::int64_t, std::string>> rows = {
      {0, "ok"},
      {30, "ok"},
      {31, "NETWORK_DIAGNOSTIC_STALE 409"},
      {-1, "NETWORK_DIAGNOSTIC_STALE 409"},
  };
  for (const auto& [offset, outcome] : rows) {
    EXPECT_EQ(plan_outcome(diagnostic, start + offset), outcome) << offset;
  }
  // A new secret makes every identity made under the old one stale.
  records_.lock()->security.secret = "another-secret";
  // At offset 0 the age is fine, so the refusal comes from the identity, which depends on the
  // secret.
  EXPECT_EQ(plan_outcome(diagnostic, start), "NETWORK_DIAGNOSTIC_STALE 409");
  // Both slots were given back after every request.
  EXPECT_TRUE(gate_.try_take().has_value());
  EXPECT_TRUE(gate_.try_take().has_value());
}

}  // namespace
}  // namespace korvel::server::network

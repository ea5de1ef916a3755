// The network reconcile over a temporary state directory and data directory, with the ufw and
// firewall-cmd stand-ins as the tools: the target read from settings and TLS state, the
// decision table, the state file rewritten in its own key order, and the refusals of a
// hostile state, hostile data and locks held by others; each refusal checked for the rules it
// left alone. Runs as root (the state must belong to root).
#include "service/network_reconcile.hpp"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "korvel/base/json.hpp"
#include "korvel/base/unique_fd.hpp"
#include "korvel/testing/files.hpp"
#include "korvel/testing/run_program.hpp"

namespace korvel::updater {
namespace {

namespace fs = std::filesystem;
using base::json::JsonValue;
using korvel::testing::read_file;
using korvel::testing::TempFolder;
using korvel::testing::write_file;

// Throws instead of using an EXPECT, so a mistyped literal in a table stops the test at once and
// names the text, rather than being compared as some empty value.
JsonValue parse(const std::string& text) {
  auto value = base::json::read_json_bytes<JsonValue>(text);
  if (!value) throw std::runtime_error("bad JSON in a test: " + text);
  return *value;
}

// Folds success and failure into one string, so a table row needs a single expected column: the
// compact JSON of the target or the bare error code. As the comparison is textual, the order of
// the keys in the expected JSON counts too.
std::string target_text(const base::Result<platform::FirewallTarget>& target) {
  if (!target) return target.error().code;
  return base::json::write_json_compact(*target);
}

// Missing keys give port 32180 and no network access, and a document that is not an object ([8080]
// or 7) counts as an empty one. A wrong type is treated differently per key: "access":5 falls back
// to local, but "access":"everyone" is refused, and "port":null is refused although an absent port
// is not.
TEST(ComputeFirewallTarget, FromSettingsAndTlsState) {
  struct Case {
    const char* settings;
    const char* tls;
    const char* target;  // or the code
  };
  // The plain HTTP target for port 8080, expected from several inputs that must not change it: an
  // access value that is no string, an "enabled" that is the text "true" rather than the boolean
  // (its nonsense mode is then not refused), and a local reverse proxy, whose https_port of 1 does
  // not reach the target.
  const char* local_8080 =
      R"({"http_port":8080,"http_required":true,"https_port":null,"network":false})";
  // A port must be written as an integer: 80.0 and 8e1 equal 80 but are refused, and neither 0 nor
  // 65536 passes. With letsencrypt, http_required is true for the http-01 challenge, which in turn
  // needs network access, and false for dns-01 or an absent method; external mode gives false as
  // well. External mode needs an HTTPS port that differs from the HTTP port, so 8443 for both is
  // refused. A reverse proxy is accepted locally and refused with network access.
  const Case cases[] = {
      {"{}", "{}", R"({"http_port":32180,"http_required":true,"https_port":null,"network":false})"},
      {"[8080]", "7",
       R"({"http_port":32180,"http_required":true,"https_port":null,"network":false})"},
      {R"({"port":8080,"access":"local"})", "{}", local_8080},
      {R"({"port":8080,"access":5})", "{}", local_8080},
      {R"({"port":8080,"access":"network"})", R"({"enabled":false,"config":{"mode":"external"}})",
       R"({"http_port":8080,"http_required":true,"https_port":null,"network":true})"},
      {R"({"port":8080})", R"({"enabled":"true","config":{"mode":"nonsense"}})", local_8080},
      {R"({"port":8080,"access":"network"})",
       R"({"enabled":true,"config":{"mode":"letsencrypt","challenge_method":"http-01","https_port":443}})",
       R"({"http_port":8080,"http_required":true,"https_port":443,"network":true})"},
      {R"({"port":8080,"access":"network"})",
       R"({"enabled":true,"config":{"mode":"letsencrypt","challenge_method":"dns-01","https_port":443}})",
       R"({"http_port":8080,"http_required":false,"https_port":443,"network":true})"},
      {R"({"port":8080})", R"({"enabled":true,"config":{"mode":"letsencrypt","https_port":443}})",
       R"({"http_port":8080,"http_required":false,"https_port":443,"network":false})"},
      {R"({"port":8080,"access":"network"})",
       R"({"enabled":true,"config":{"mode":"external","https_port":8443}})",
       R"({"http_port":8080,"http_required":false,"https_port":8443,"network":true})"},
      {R"({"port":8080})", R"({"enabled":true,"config":{"mode":"reverse_proxy","https_port":1}})",
       local_8080},
      {R"({"port":null})", "{}", "FIREWALL_CONFIGURATION_INVALID"},
      {R"({"port":0})", "{}", "FIREWALL_CONFIGURATION_INVALID"},
      {R"({"port":65536})", "{}", "FIREWALL_CONFIGURATION_INVALID"},
      {R"({"port":80.0})", "{}", "FIREWALL_CONFIGURATION_INVALID"},
      {R"({"port":8e1})", "{}", "FIREWALL_CONFIGURATION_INVALID"},
      {R"({"port":-80})", "{}", "FIREWALL_CONFIGURATION_INVALID"},
      {R"({"port":"80"})", "{}", "FIREWALL_CONFIGURATION_INVALID"},
      {R"({"access":"everyone"})", "{}", "FIREWALL_CONFIGURATION_INVALID"},
      {R"({"port":8080})", R"({"enabled":true})", "FIREWALL_CONFIGURATION_INVALID"},
      {R"({"port":8080})",
       R"({"enabled":true,"config":{"mode":"letsencrypt","challenge_method":"http-01","https_port":443}})",
       "FIREWALL_CONFIGURATION_INVALID"},
      {R"({"port":8080,"access":"network"})",
       R"({"enabled":true,"config":{"mode":"letsencrypt","challenge_method":"tls-alpn-01","https_port":443}})",
       "FIREWALL_CONFIGURATION_INVALID"},
      {R"({"port":8080})", R"({"enabled":true,"config":{"mode":"external"}})",
       "FIREWALL_CONFIGURATION_INVALID"},
      {R"({"port":8080})", R"({"enabled":true,"config":{"mode":"external","https_port":null}})",
       "FIREWALL_CONFIGURATION_INVALID"},
      {R"({"port":8443})", R"({"enabled":true,"config":{"mode":"external","https_port":8443}})",
       "FIREWALL_CONFIGURATION_INVALID"},
      {R"({"port":8080,"access":"network"})",
       R"({"enabled":true,"config":{"mode":"reverse_proxy"}})", "FIREWALL_CONFIGURATION_INVALID"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(target_text(compute_firewall_target(parse(c.settings), parse(c.tls))), c.target)
        << c.settings << " " << c.tls;
  }
}

// The target the stored state starts from. It differs from kNewTarget in the port alone, so going
// from one to the other replaces a single managed rule.
constexpr const char* kOldTarget =
    R"({"http_port":7070,"http_required":true,"https_port":null,"network":true})";
constexpr const char* kNewTarget =
    R"({"http_port":8080,"http_required":true,"https_port":null,"network":true})";
// What a completed ufw change is expected to store under "result". The text is compared byte for
// byte, so the key order belongs to the expectation. The ports list holds 8080 alone because
// kNewTarget has no HTTPS port.
constexpr const char* kUfwResult =
    R"({"applied":true,"manager":"ufw","ports":[8080],"scope":"all_remote_addresses","interfaces":"all","firewall_activated":false})";

// An installed system in a temporary folder: the authorised state of a completed change to
// port 7070 with its managed rule, an administrator's rule for port 22, and settings that
// now ask for port 8080 on the network.
class NetworkReconcile : public ::testing::Test {
 protected:
  // Builds a state that a reconcile accepts and acts on, so a test alters just the thing it is
  // about. The parts have to agree with each other: the stored state names ufw as the manager, and
  // firewalld is set as not running.
  NetworkReconcile() {
    fs::create_directories(folder_ / "state" / "firewall");
    fs::permissions(folder_ / "state", fs::perms::owner_all);
    // Owner access only: one added permission bit for others on this folder is enough for
    // UPDATE_STORAGE_UNSAFE, as RefusalsTouchNothing shows.
    fs::permissions(firewall(), fs::perms::owner_all);
    write_file(server(), "");
    fs::create_directories(data() / "firewall-plans");
    write_file(data() / "firewall-plans" / "configuration.lock", "");
    write_file(data() / "settings.json", R"({"revision":3,"port":8080,"access":"network"})");
    fs::create_directories(tools());
    // Copied for each test, so the knobs, the rules and the call log that lie beside the tools
    // belong to this test's folder.
    for (const char* tool : {"ufw", "firewall-cmd"}) {
      fs::copy_file(fs::path(KORVEL_STANDINS_DIR) / tool, tools() / tool);
    }
    ufw_knobs("");
    write_file(tools() / "firewall-cmd.env", "STANDIN_RUNNING=0\n");
    // One rule a line, the port and its comment parted by a tab. The three differ in their comment
    // (managed, none, foreign), so a removal that goes by anything but the managed comment shows
    // up.
    write_file(tools() / "ufw.state",
               "7070/tcp\tKorvelAIServer-managed-http-v1\n22/tcp\t\n80/tcp\tweb\n");
    store_state(state_text());
  }

  fs::path firewall() const { return folder_ / "state" / "firewall"; }
  fs::path state_path() const { return firewall() / "state.json"; }
  fs::path data() const { return folder_ / "data"; }
  fs::path tools() const { return folder_ / "tools"; }
  fs::path server() const { return folder_ / "server"; }

  // The state as the server's firewall command leaves it, with a key of its own at the end.
  std::string state_text(
      const std::string& target = kOldTarget, const std::string& pending_until = "0",
      const std::string& observed = R"({"manager":"ufw","profiles":null,"zones":null})") const {
    // The arguments are pasted in as raw JSON, which lets a caller pass pending_until as 42 or as
    // "soon" with its quotes. The array under "extra" has to come through a rewrite unchanged,
    // since callers compare the whole text.
    return R"({"phase":"completed","target":)" + target +
           R"(,"profiles":["Domain","Private","Public"],"program":")" + server().string() +
           R"(","result":{"applied":true},"at":5,"authorized":true,"observed_profiles":)" +
           observed + R"(,"pending_until":)" + pending_until + R"(,"extra":[1.5,"x"]})";
  }
  // The mode is set after each write because a state file readable by others is refused with
  // UPDATE_STORAGE_UNSAFE, whatever mode the umask gave a new file.
  void store_state(const std::string& text) {
    write_file(state_path(), text);
    fs::permissions(state_path(), fs::perms::owner_read | fs::perms::owner_write);
  }
  // The ufw stand-in's knobs; every call is logged.
  void ufw_knobs(const std::string& knobs) {
    // The knobs must end with their own newline, since the log setting is joined on directly. The
    // file is rewritten whole, so an empty argument clears earlier knobs but keeps the logging.
    write_file(tools() / "ufw.env",
               knobs + "STANDIN_LOG='" + (tools() / "ufw.log").string() + "'\n");
  }
  std::string ufw_rules() const { return read_file(tools() / "ufw.state"); }
  // One entry per logged line, arguments included. With no log file the first read fails and the
  // list is empty.
  std::vector<std::string> ufw_calls() const {
    std::vector<std::string> calls;
    std::ifstream in(tools() / "ufw.log");
    for (std::string line; std::getline(in, line);)
      calls.push_back(line);
    return calls;
  }

  // Runs one whole reconcile against the fixture's folders and returns its error code, or an empty
  // string for success. The configuration and paths are built anew each time, so two calls share
  // nothing here but the files.
  std::string reconcile() {
    Config config;
    config.server_executable = server().string();
    config.data_directory = data().string();
    NetworkReconcilePaths paths;
    paths.state_directory = folder_ / "state";
    paths.tools = {tools() / "firewall-cmd", tools() / "ufw"};
    boost::asio::io_context io;
    // The coroutine advances inside io.run(), which returns once no work is left, so the future is
    // ready when get() is called; calling get() before run() would block for good. An exception
    // thrown in the coroutine comes out of get().
    auto done = boost::asio::co_spawn(io, reconcile_network(config, std::move(paths)),
                                      boost::asio::use_future);
    io.run();
    const base::Result<void> result = done.get();
    return result ? "" : result.error().code;
  }

  TempFolder folder_;
};

TEST_F(NetworkReconcile, ChangedTargetReplacesTheManagedRuleAndRecordsItInPlace) {
  EXPECT_EQ(reconcile(), "");
  // The 7070 rule goes and the 8080 rule is added at the end, while the rules for 22 and 80 keep
  // their text and order.
  EXPECT_EQ(ufw_rules(), "22/tcp\t\n80/tcp\tweb\n8080/tcp\tKorvelAIServer-managed-http-v1\n");
  // Keys set again keep their places; the result is set in place, "pending_target" gone.
  std::string expected = state_text(kNewTarget);
  // This exact closed object occurs once in the state, so find() hits the old result. "at":5 and
  // "extra" stay in the expectation as they were, so the rewrite may not touch them either.
  const std::string old_result = R"({"applied":true})";
  expected.replace(expected.find(old_result), old_result.size(), kUfwResult);
  EXPECT_EQ(read_file(state_path()), expected);
  // The rewritten file must have mode 0600, or the next reconcile would refuse it.
  EXPECT_EQ(testing::mode_of(state_path()) & 07777, 0600u);
  // Nothing to do the second time: no rule is looked at.
  fs::remove(tools() / "ufw.log");
  EXPECT_EQ(reconcile(), "");
  // The log was deleted after the first run, so it holds the second run's calls alone. One status
  // query remains even with an equal target; no rule is listed, added or deleted.
  EXPECT_EQ(ufw_calls(), std::vector<std::string>{"status verbose"});
}

// A pending target left by an earlier failure sits inside the object: the new "result" goes
// to the end, and the removal of "pending_target" then moves it into that place.
TEST_F(NetworkReconcile, UnfinishedApplicationIsRetriedAndItsPendingTargetSwapRemoved) {
  // There is neither a "result" nor a "pending_until" here. The first is appended by the run; the
  // second must not be added, as the expected text ends with "last" just like this one.
  const std::string rest =
      R"(,"authorized":true,"program":")" + server().string() +
      R"(","profiles":["Public"],"observed_profiles":{"manager":"ufw","profiles":null,"zones":null},"last":true)";
  // The stored target already equals what the settings ask for. It is the phase "applying" that
  // makes the run apply the rules again instead of reporting nothing to do.
  store_state(R"({"phase":"applying","pending_target":{"x":1},"target":)" +
              std::string(kNewTarget) + rest + "}");
  EXPECT_EQ(reconcile(), "");
  EXPECT_EQ(read_file(state_path()), R"({"phase":"completed","result":)" + std::string(kUfwResult) +
                                         R"(,"target":)" + kNewTarget + rest + "}");
}

// A server no longer exposed has its managed rules removed at once, fresh grant or not; the
// administrator's rules stay.
TEST_F(NetworkReconcile, NotExposedRemovesTheManagedRulesDespiteAFreshGrant) {
  // The hour ahead would hold back a change for an exposed server: the first row of
  // WhatSucceedsWithoutChangingRules leaves the file alone with the same time. Here the settings
  // say local, so it does not.
  store_state(state_text(kOldTarget, std::to_string(::time(nullptr) + 3600)));
  write_file(data() / "settings.json", R"({"port":8080,"access":"local"})");
  EXPECT_EQ(reconcile(), "");
  // The managed 7070 rule is gone and nothing took its place: a target with network false opens no
  // port, although its http_port is 8080.
  EXPECT_EQ(ufw_rules(), "22/tcp\t\n80/tcp\tweb\n");
  const JsonValue written = parse(read_file(state_path()));
  EXPECT_EQ(written["target"],
            parse(R"({"http_port":8080,"http_required":true,"https_port":null,"network":false})"));
  EXPECT_EQ(written["result"]["ports"], JsonValue::array());
}

// The rows of the decision table that succeed without changing a rule, and what they write.
TEST_F(NetworkReconcile, WhatSucceedsWithoutChangingRules) {
  struct Case {
    std::string name;
    std::string state;
    std::string settings;
    std::string written;  // the state afterwards; empty for unchanged
  };
  const std::string ahead = std::to_string(::time(nullptr) + 3600);
  const std::string local_old =
      R"({"http_port":7070,"http_required":true,"https_port":null,"network":false})";
  // With kOldTarget the settings ask for 8080 instead of 7070, yet the hour ahead leaves all as it
  // is. With an equal target a past time such as 42 is written back as 0, while 0 itself and the
  // text "soon" leave the file unchanged. In the local row the stored manager is firewalld, not
  // the ufw in use, and the time lies ahead, but the run still succeeds and resets the time to 0.
  const Case cases[] = {
      {"a fresh authorisation, its target changed", state_text(kOldTarget, ahead), "", ""},
      {"unchanged, pending reset", state_text(kNewTarget, "42"), "", state_text(kNewTarget, "0")},
      {"unchanged, nothing pending", state_text(kNewTarget, "0"), "", ""},
      {"unchanged, a pending time that is no integer", state_text(kNewTarget, "\"soon\""), "", ""},
      // Not exposed: the firewall identity and the pending time do not count.
      {"local, unchanged", state_text(local_old, ahead, R"({"manager":"firewalld"})"),
       R"({"port":7070,"access":"local"})",
       state_text(local_old, "0", R"({"manager":"firewalld"})")},
  };
  for (const Case& c : cases) {
    store_state(c.state);
    // The settings are not put back between cases, so the row that rewrites them has to come last;
    // a row after it would be judged as local on port 7070.
    if (!c.settings.empty()) write_file(data() / "settings.json", c.settings);
    EXPECT_EQ(reconcile(), "") << c.name;
    EXPECT_EQ(read_file(state_path()), c.written.empty() ? c.state : c.written) << c.name;
    EXPECT_EQ(ufw_rules(), "7070/tcp\tKorvelAIServer-managed-http-v1\n22/tcp\t\n80/tcp\tweb\n")
        << c.name;
  }
}

// Refusals before any rule is changed: each leaves the state file and the rules as they
// were.
TEST_F(NetworkReconcile, RefusalsTouchNothing) {
  struct Case {
    std::string name;
    std::string code;
    std::function<void()> prepare;
  };
  // Swaps one piece of the valid state. The piece has to occur in it: otherwise find() gives npos
  // and replace() throws std::out_of_range, so a changed fixture text cannot go unnoticed.
  const auto state_with = [&](const std::string& from, const std::string& to) {
    std::string text = state_text();
    text.replace(text.find(from), from.size(), to);
    store_state(text);
  };
  // Kept outside the lambda so that the lock outlives prepare() and is still held during the
  // reconcile. The reset after each case closes the descriptor and with it gives up the lock.
  std::optional<base::UniqueFd> held;
  const auto hold = [&](const fs::path& path) {
    // flock belongs to the open file description, so this lock conflicts with one taken through
    // the reconcile's own open, even inside one process. O_CREAT serves instance.lock, which need
    // not exist yet.
    held.emplace(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::flock(held->get(), LOCK_EX | LOCK_NB), 0);
  };
  // Each row spoils one thing, so its code belongs to that check. Near neighbours differ: text
  // that is not JSON is invalid, while the valid JSON [true] and "authorized":1 merely lack the
  // authorisation; a different program path is unauthorised, but a program that is no text makes
  // the journal unsafe. The padded state is the read limit plus the ten bytes of JSON around the
  // padding, so it ends just past the limit.
  const Case cases[] = {
      {"no firewall folder", "UPDATER_NOT_INSTALLED", [&] { fs::remove_all(firewall()); }},
      {"firewall folder a link", "UPDATE_STORAGE_UNSAFE",
       [&] {
         // Moving the real folder keeps its owner, mode and content, so the link is the one
         // difference that can cause the refusal.
         fs::rename(firewall(), folder_ / "elsewhere");
         fs::create_directory_symlink(folder_ / "elsewhere", firewall());
       }},
      {"folder open to others", "UPDATE_STORAGE_UNSAFE",
       [&] { fs::permissions(firewall(), fs::perms::others_exec, fs::perm_options::add); }},
      {"no state file", "UPDATER_NOT_INSTALLED", [&] { fs::remove(state_path()); }},
      {"state readable by all", "UPDATE_STORAGE_UNSAFE",
       [&] { fs::permissions(state_path(), fs::perms::others_read, fs::perm_options::add); }},
      {"state a link", "UPDATE_STORAGE_UNSAFE",
       [&] {
         // The link leads to the untouched state file in the same folder, so what is refused is
         // the link and not what it leads to.
         fs::rename(state_path(), firewall() / "real.json");
         fs::create_symlink(firewall() / "real.json", state_path());
       }},
      {"state with a second name", "FIREWALL_CONFIGURATION_UNSAFE",
       [&] { fs::create_hard_link(state_path(), firewall() / "second.json"); }},
      {"state not JSON", "FIREWALL_CONFIGURATION_INVALID", [&] { store_state("{\"phase\":"); }},
      {"state not ending within 1 MiB", "FIREWALL_CONFIGURATION_INVALID",
       [&] { store_state(R"({"pad":")" + std::string(kFirewallJsonReadLimit, 'x') + "\"}"); }},
      {"state an array", "FIREWALL_SYSTEM_AUTHORIZATION_REQUIRED", [&] { store_state("[true]"); }},
      {"not authorised", "FIREWALL_SYSTEM_AUTHORIZATION_REQUIRED",
       [&] { state_with(R"("authorized":true)", R"("authorized":1)"); }},
      {"another phase", "FIREWALL_SYSTEM_AUTHORIZATION_REQUIRED",
       [&] { state_with(R"("completed")", R"("done")"); }},
      {"another program", "FIREWALL_SYSTEM_AUTHORIZATION_REQUIRED",
       [&] { state_with(server().string(), "/usr/bin/env"); }},
      {"program no text", "FIREWALL_JOURNAL_UNSAFE",
       [&] { state_with("\"" + server().string() + "\"", "null"); }},
      {"profiles no array", "FIREWALL_JOURNAL_UNSAFE",
       [&] { state_with(R"(["Domain","Private","Public"])", R"("Public")"); }},
      {"profiles holding a number", "FIREWALL_JOURNAL_UNSAFE",
       [&] { state_with(R"(["Domain","Private","Public"])", R"(["Public",1])"); }},
      {"another reconcile running", "FIREWALL_OPERATION_BUSY",
       [&] { hold(firewall() / "instance.lock"); }},
      {"no configuration lock", "FIREWALL_CONFIGURATION_UNSAFE",
       [&] { fs::remove(data() / "firewall-plans" / "configuration.lock"); }},
      {"configuration lock a link", "FIREWALL_CONFIGURATION_UNSAFE",
       [&] {
         // The link leads to an existing regular file, so the refusal cannot come from a missing
         // target.
         fs::remove(data() / "firewall-plans" / "configuration.lock");
         fs::create_symlink(server(), data() / "firewall-plans" / "configuration.lock");
       }},
      {"the server changing its configuration", "FIREWALL_CONFIGURATION_BUSY",
       [&] { hold(data() / "firewall-plans" / "configuration.lock"); }},
      {"settings a link", "FIREWALL_CONFIGURATION_UNSAFE",
       [&] {
         fs::rename(data() / "settings.json", folder_ / "settings.json");
         fs::create_symlink(folder_ / "settings.json", data() / "settings.json");
       }},
      {"settings without a valid port", "FIREWALL_CONFIGURATION_INVALID",
       [&] { write_file(data() / "settings.json", R"({"port":0})"); }},
      {"tls a link to a folder", "FIREWALL_CONFIGURATION_UNSAFE",
       [&] {
         fs::create_directory(folder_ / "tls");
         fs::create_directory_symlink(folder_ / "tls", data() / "tls");
       }},
      {"TLS state not JSON", "FIREWALL_CONFIGURATION_INVALID",
       [&] {
         fs::create_directory(data() / "tls");
         write_file(data() / "tls" / "state.json", "{");
       }},
      {"firewalld in place of the agreed ufw", "FIREWALL_NETWORK_PROFILE_CHANGED",
       [&] { write_file(tools() / "firewall-cmd.env", "STANDIN_RUNNING=1\n"); }},
      {"a DENY IN rule from anywhere", "FIREWALL_BLOCK_REQUIRES_MANUAL_REVIEW",
       [&] { ufw_knobs("STANDIN_RULES='Anywhere                   DENY IN     Anywhere'\n"); }},
  };
  const std::string rules = ufw_rules();
  for (const Case& c : cases) {
    const std::string before = state_text();
    store_state(before);
    c.prepare();
    // Read after prepare(), because several rows change the file themselves; the reconcile must
    // add nothing to that. is_regular_file follows links, so the link rows are compared through
    // the link, and rows without a file are skipped.
    const std::string written = fs::is_regular_file(state_path()) ? read_file(state_path()) : "";
    EXPECT_EQ(reconcile(), c.code) << c.name;
    if (fs::is_regular_file(state_path())) {
      EXPECT_EQ(read_file(state_path()), written) << c.name;
    }
    EXPECT_EQ(ufw_rules(), rules) << c.name;
    // Back to the fixture's state for the next case.
    held.reset();
    // The link has to go before the folder is made again: create_directories accepts a link to a
    // folder and would leave it in place. fs::remove deletes the link itself, not the folder
    // behind it.
    if (fs::is_symlink(firewall())) fs::remove(firewall());
    fs::remove_all(folder_ / "elsewhere");
    fs::create_directories(firewall());
    fs::permissions(firewall(), fs::perms::owner_all);
    // Removed, not overwritten: otherwise the next write would go through the link to real.json or
    // change both names of the hard-linked file. instance.lock may stay, since the flock on it
    // counts and not its presence.
    for (const char* name : {"state.json", "real.json", "second.json"})
      fs::remove(firewall() / name);
    // Writing without the removal would follow the link left by one row and land in the server
    // file.
    fs::remove(data() / "firewall-plans" / "configuration.lock");
    write_file(data() / "firewall-plans" / "configuration.lock", "");
    fs::remove(data() / "settings.json");
    write_file(data() / "settings.json", R"({"revision":3,"port":8080,"access":"network"})");
    // On a link this deletes the link alone; the folder it led to stays outside the data
    // directory.
    fs::remove_all(data() / "tls");
    ufw_knobs("");
    write_file(tools() / "firewall-cmd.env", "STANDIN_RUNNING=0\n");
  }
}

// Failures of the change itself keep "applying" and the target being applied, so the next
// reconcile tries again; the rules changed before the failure stay.
TEST_F(NetworkReconcile, FailedChangeKeepsApplying) {
  // Empty strings keep the fixture's values: the exposed settings, ufw without knobs, firewalld
  // not running and the three profiles.
  struct Case {
    std::string name;
    std::string settings;
    std::string ufw;
    std::string firewall_cmd;
    std::string profiles;
    std::string rules_after;
  };
  const std::string untouched = "7070/tcp\tKorvelAIServer-managed-http-v1\n22/tcp\t\n80/tcp\tweb\n";
  const std::string local = R"({"port":8080,"access":"local"})";
  // The failed addition shows the order of the change: the 8080 rule is already stored when the
  // tool reports failure, and the 7070 rule is still there, so new rules are added before old ones
  // are removed. In the other rows the change stops before a rule is touched. Four profiles are
  // refused although each of them is a known name.
  const Case cases[] = {
      // Not exposed, so no identity check: the change itself meets firewalld.
      {"firewalld running", local, "", "STANDIN_RUNNING=1\n", "", untouched},
      {"ufw inactive while exposed", "", "STANDIN_INACTIVE=1\n", "", "", untouched},
      {"an added listing past 256 KiB", "", "STANDIN_MODE=oversized\nSTANDIN_ONLY=show\n", "", "",
       untouched},
      {"the rule addition fails", "", "STANDIN_MODE=fail\nSTANDIN_ONLY=allow\n", "", "",
       untouched + "8080/tcp\tKorvelAIServer-managed-http-v1\n"},
      {"a profile not known", "", "", "", R"(["Public","Home"])", untouched},
      {"four profiles", "", "", "", R"(["Public","Public","Public","Public"])", untouched},
  };
  const std::string all_profiles = R"(["Domain","Private","Public"])";
  for (const Case& c : cases) {
    std::string state = state_text();
    if (!c.profiles.empty())
      state.replace(state.find(all_profiles), all_profiles.size(), c.profiles);
    store_state(state);
    // Put back for each row, since the failed addition leaves an 8080 rule behind that would spoil
    // the next comparison.
    write_file(tools() / "ufw.state", untouched);
    if (!c.settings.empty()) write_file(data() / "settings.json", c.settings);
    ufw_knobs(c.ufw);
    write_file(tools() / "firewall-cmd.env",
               c.firewall_cmd.empty() ? "STANDIN_RUNNING=0\n" : c.firewall_cmd);
    EXPECT_EQ(reconcile(), "FIREWALL_APPLY_OR_RECOVERY_REQUIRED") << c.name;
    const JsonValue written = parse(read_file(state_path()));
    EXPECT_EQ(written["phase"], "applying") << c.name;
    // The old target stays under "target" until a change has completed. The new one is kept apart
    // under "pending_target", with port 8080 in the local and the exposed rows alike.
    EXPECT_EQ(written["target"], parse(kOldTarget)) << c.name;
    EXPECT_EQ(written["pending_target"]["http_port"], 8080) << c.name;
    // back() is the value of the last key, so this checks that "pending_target" was appended at
    // the end.
    EXPECT_EQ(written.back(), written["pending_target"]) << c.name;
    EXPECT_EQ(ufw_rules(), c.rules_after) << c.name;
    write_file(data() / "settings.json", R"({"revision":3,"port":8080,"access":"network"})");
  }
  // Once the tools answer again, the retry completes.
  ufw_knobs("");
  write_file(tools() / "firewall-cmd.env", "STANDIN_RUNNING=0\n");
  // The last row left four profiles in the file, which would be refused again on every retry, so
  // one known profile takes their place. The phase "applying" and the pending target are kept,
  // which makes the next run a true retry.
  JsonValue left = parse(read_file(state_path()));
  left["profiles"] = JsonValue::array({"Public"});
  store_state(base::json::write_json_compact(left));
  EXPECT_EQ(reconcile(), "");
  EXPECT_EQ(parse(read_file(state_path()))["phase"], "completed");
  EXPECT_FALSE(parse(read_file(state_path())).contains("pending_target"));
}

}  // namespace
}  // namespace korvel::updater

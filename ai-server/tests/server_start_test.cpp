// The server program's start-up, through the real binary where the outcome shows on the
// command line or in the data directory (exit status, exact output, files written), and
// through build_app_state in this process where the outcome stays in memory (operations,
// maintenance, allowed hosts, the job age limit under a fixed clock).
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "admission_fixture.hpp"
#include "korvel/base/clock.hpp"
#include "korvel/core/settings.hpp"
#include "korvel/core/validation.hpp"
#include "korvel/platform/instance_lock.hpp"
#include "korvel/platform/network_interfaces.hpp"
#include "korvel/server/catalog/records.hpp"
#include "korvel/server/component_storage/storage_record.hpp"
#include "korvel/server/jobs/admission.hpp"
#include "korvel/server/jobs/jobs_file.hpp"
#include "korvel/server/jobs/metadata.hpp"
#include "korvel/server/jobs/outcomes.hpp"
#include "korvel/server/jobs/views.hpp"
#include "korvel/server/security/records.hpp"
#include "korvel/server/startup/command_line.hpp"
#include "korvel/server/state/app_state.hpp"
#include "korvel/server/tls/state.hpp"
#include "korvel/testing/files.hpp"
#include "korvel/testing/record_cases.hpp"
#include "korvel/testing/run_program.hpp"
#include "server_fixtures.hpp"
#include "server_program.hpp"

namespace korvel::server {
namespace {

namespace fs = std::filesystem;

using fixtures::describe;
using fixtures::own_network_namespace;
using fixtures::run_server;
using fixtures::start_on;
using fixtures::started;
using korvel::testing::mode_of;
using korvel::testing::ProgramRun;
using korvel::testing::read_file;
using korvel::testing::TempFolder;
using korvel::testing::write_file;

// The result has the same shape as describe() gives: refused("INVALID_PORT") is "exit 1 out[]
// err[INVALID_PORT\n]". Because describe() puts "served " in front once the ready line was seen, a
// match also proves that the server never became ready.
std::string refused(const std::string& code) {
  return "exit 1 out[] err[" + code + "\n]";
}

// A file that does not parse is recorded as a failure together with its text, and the caller goes
// on with default values. ASSERT_TRUE cannot be used here, since it needs a function that returns
// void.
core::Settings stored_settings(const fs::path& data) {
  auto settings = core::parse_settings_json(read_file(data / "settings.json"));
  EXPECT_TRUE(settings) << read_file(data / "settings.json");
  return settings ? *settings : core::Settings{};
}

std::string port_and_access(const core::Settings& settings) {
  return std::to_string(settings.port) + " " +
         (settings.access == core::Access::network ? "network" : "local");
}

// Changes the first match only. The expectation on `from` matters: if the stored layout changed
// and the text were no longer found, a case would otherwise run on unaltered input and test
// nothing.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Reads the real clock, because the server runs as a separate process and judges the age of
// records by real time as well.
std::uint64_t now_seconds() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// A compact job record of the given status created at `created_at`.
std::string job(const std::string& id, std::uint64_t created_at,
                const std::string& status = "completed") {
  // The values go in without JSON escaping, so callers must pass text free of quotes and
  // backslashes.
  return R"({"id":")" + id +
         R"(","owner":"administrator","fingerprint":"f","receipt_hash":"r","created_at":)" +
         std::to_string(created_at) + R"(,"status":")" + status +
         R"(","model":"m","engine":"e","profile_revision":1,"priority":"background","kind":"count"})";
}

// Repeats one record, so all ids are equal; the tests using it are about the number of records,
// not their identity.
std::string job_array(std::size_t count, std::uint64_t created_at) {
  const std::string one = job("j", created_at);
  std::string text = "[";
  // Room for each record with one comma, plus the two brackets. For two records that is one byte
  // more than needed, as the last record has no comma after it.
  text.reserve(count * (one.size() + 1) + 2);
  for (std::size_t k = 0; k < count; ++k) {
    if (k != 0) text += ',';
    text += one;
  }
  return text + "]";
}

using korvel::server::fixtures::component;

void install(const fs::path& data, const std::string& id, const std::string& kind) {
  korvel::server::fixtures::install_offer(data, component(id, kind));
}

// ---- The command line ----

TEST(ServerStart, PrintsAndRefusalsOfTheCommandLine) {
  // The cases name the relative folder "data", which resolves against this directory, so a server
  // that created it would leave it here for the check at the end.
  TempFolder cwd;
  const std::string usage(startup::usage_text);
  // The help cases take their expected text from the same constant, so they alone would accept any
  // wording; the fixed size makes a change to the text show up.
  ASSERT_EQ(usage.size(), 523u);
  struct Case {
    std::vector<std::string> arguments;
    std::string expected;
  };
  // The order of precedence is what these rows pin down. "--version" beats "--help", and both beat
  // an unknown option or a bad port, but a leading firewall action refuses extra arguments, even
  // "--version". An unknown argument is reported ahead of USE_SYSTEMD and of a missing data
  // directory. "--sync-network-firewall" is known only in first place. For ports, 65536 is one
  // above the largest value, and a bare "+" is refused although "+8080" is accepted.
  const Case cases[] = {
      {{"--version"}, "exit 0 out[1.0.4\n] err[]"},
      {{"--bogus", "--version"}, "exit 0 out[1.0.4\n] err[]"},
      {{"--help", "--version"}, "exit 0 out[1.0.4\n] err[]"},
      {{"--help"}, "exit 0 out[" + usage + "] err[]"},
      {{"--port", "x", "--help"}, "exit 0 out[" + usage + "] err[]"},
      {{"--data-dir", "data", "--bogus"}, refused("UNKNOWN_ARGUMENT")},
      {{"--Version"}, refused("UNKNOWN_ARGUMENT")},
      {{"--data-dir", "data", "--local", "--sync-network-firewall"}, refused("UNKNOWN_ARGUMENT")},
      {{"--install-service", "--bogus"}, refused("UNKNOWN_ARGUMENT")},
      {{"--data-dir"}, refused("MISSING_DATA_DIR")},
      {{"--data-dir", "data", "--port"}, refused("MISSING_PORT")},
      {{"--data-dir", "data", "--port", "-1"}, refused("INVALID_PORT")},
      {{"--data-dir", "data", "--port", ""}, refused("INVALID_PORT")},
      {{"--data-dir", "data", "--port", "+"}, refused("INVALID_PORT")},
      {{"--data-dir", "data", "--port", "-"}, refused("INVALID_PORT")},
      {{"--data-dir", "data", "--port", "65536"}, refused("INVALID_PORT")},
      {{"--data-dir", "data", "--port", "8o80"}, refused("INVALID_PORT")},
      {{"--data-dir", "data", "--install-service", "--port", "80"}, refused("USE_SYSTEMD")},
      {{"--data-dir", "data", "--register-service"}, refused("USE_SYSTEMD")},
      {{"--data-dir", "data", "--uninstall-service"}, refused("USE_SYSTEMD")},
      {{"--data-dir", "data", "--stop-service"}, refused("USE_SYSTEMD")},
      {{"--apply-network-plan"}, refused("INVALID_FIREWALL_ARGUMENTS")},
      {{"--apply-network-plan", "a", "b"}, refused("INVALID_FIREWALL_ARGUMENTS")},
      {{"--sync-network-firewall", "x"}, refused("INVALID_FIREWALL_ARGUMENTS")},
      {{"--remove-managed-firewall", "--version"}, refused("INVALID_FIREWALL_ARGUMENTS")},
  };
  for (const Case& c : cases) {
    std::string line;
    // The brackets keep an empty argument visible in a failure message, as "[]".
    for (const auto& argument : c.arguments)
      line += "[" + argument + "] ";
    EXPECT_EQ(describe(run_server(c.arguments, cwd.path())), c.expected) << line;
  }
  // None of them got as far as the data directory.
  EXPECT_TRUE(fs::is_empty(cwd.path()));
}

// The steps share one data directory and depend on their order: each begins with what the one
// before stored. After step two has saved "9090 network", the steps with "--service" and with no
// options must show it unchanged. When "--port" is given twice the last one counts, and "--port
// 65535" alone keeps the stored local access.
TEST(ServerStart, OptionsBecomeLastingSettings) {
  TempFolder temp;
  const fs::path data = temp / "data";
  struct Step {
    std::vector<std::string> options;
    std::string expected;  // port and access stored afterwards
  };
  const Step steps[] = {
      {{}, "32180 local"},
      {{"--network", "--port", "8080", "--port", "9090"}, "9090 network"},
      {{"--service"}, "9090 network"},
      {{}, "9090 network"},
      {{"--local", "--port", "+8080"}, "8080 local"},
      {{"--port", "65535"}, "65535 local"},
  };
  std::uint64_t revision = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(::testing::PrintToString(step.options));
    EXPECT_EQ(describe(start_on(data, step.options)), started);
    const core::Settings settings = stored_settings(data);
    EXPECT_EQ(port_and_access(settings), step.expected);
    // Zero means that no revision was taken yet; the first step sets the reference that the later
    // steps are compared with.
    if (revision == 0) revision = settings.revision;
    EXPECT_EQ(settings.revision, revision);  // options do not count as an edit
  }
}

TEST(ServerStart, DataDirectoryValueIsTakenVerbatim) {
  TempFolder cwd;
  // "--local" is the folder's name; the "--network" after it is an option. Were "--local"
  // taken as an option too, the two would conflict.
  EXPECT_EQ(describe(run_server({"--data-dir", "--local", "--network"}, cwd.path())), started);
  // The file being found under this name shows that the folder was created as spelled, and
  // "network" shows that the following argument was still read as an option.
  EXPECT_EQ(port_and_access(stored_settings(cwd / "--local")), "32180 network");
}

// Refusals of the settings step come after the state was built (jobs.json is written then)
// and leave settings.json as the build left it.
TEST(ServerStart, SettingsRefusalsAfterTheStateWasBuilt) {
  struct Case {
    std::vector<std::string> options;
    std::string code;
  };
  // Port 0 passes the command line, where it would have been INVALID_PORT, and fails only as a
  // settings value. The third row shows that the conflict is found in either order and with other
  // options in between.
  const Case cases[] = {
      {{"--port", "0"}, "INVALID_SETTINGS"},
      {{"--local", "--network"}, "CONFLICTING_ACCESS_OPTIONS"},
      {{"--network", "--port", "8080", "--local"}, "CONFLICTING_ACCESS_OPTIONS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    TempFolder temp;
    const fs::path data = temp / "data";
    // Both values differ from the defaults, so a refusal that reset the settings would be noticed
    // below.
    ASSERT_EQ(describe(start_on(data, {"--port", "9090", "--network"})), started);
    const std::string settings = read_file(data / "settings.json");
    // The running job serves as a marker. Building the state turns it into a failed one and writes
    // the table back, so finding it failed after the refusal proves that the build came before the
    // settings step.
    write_file(data / "jobs.json", "[" + job("j", now_seconds(), "running") + "]");

    EXPECT_EQ(describe(start_on(data, c.options)), refused(c.code));
    EXPECT_EQ(read_file(data / "settings.json"), settings);
    auto jobs = jobs::parse_jobs_json(read_file(data / "jobs.json"));
    ASSERT_TRUE(jobs);
    ASSERT_EQ(jobs->size(), 1u);
    EXPECT_EQ((*jobs)[0].status, jobs::JobStatus::failed);
  }
}

// ---- Switching HTTPS off ----

TEST(ServerStart, DisableHttpsWithoutStoredStateWritesADisabledOne) {
  TempFolder temp;
  const fs::path data = temp / "data";
  // The access and port options play no part here, not even as a conflict.
  EXPECT_EQ(describe(start_on(data, {"--disable-https", "--local", "--network", "--port", "0"})),
            "exit 0 out[HTTPS_DISABLED_EXPLICITLY\n] err[]");
  auto state = tls::parse_tls_state_json(read_file(data / "tls/state.json"));
  ASSERT_TRUE(state) << read_file(data / "tls/state.json");
  EXPECT_EQ(*state, tls::TlsState{});
  // No server start: the settings and the job table were not touched.
  EXPECT_FALSE(fs::exists(data / "settings.json"));
  EXPECT_FALSE(fs::exists(data / "jobs.json"));
}

TEST(ServerStart, DisableHttpsClearsOnlyTheConfigurationAndTheError) {
  TempFolder temp;
  const fs::path data = temp / "data";
  const std::string stored = korvel::testing::golden("tls_state.pretty.json");
  auto before = tls::parse_tls_state_json(stored);
  ASSERT_TRUE(before);
  // All four fields must be set beforehand, or the test could not tell clearing them from leaving
  // them alone.
  ASSERT_TRUE(before->enabled && before->config && before->pending_config && before->last_error);
  write_file(data / "tls/state.json", stored);

  EXPECT_EQ(describe(start_on(data, {"--disable-https"})),
            "exit 0 out[HTTPS_DISABLED_EXPLICITLY\n] err[]");
  // Starts as a full copy, so a field that is not reset here must come through the command
  // unchanged.
  tls::TlsState expected = *before;
  expected.enabled = false;
  expected.config.reset();
  expected.pending_config.reset();
  expected.last_error.reset();
  auto after = tls::parse_tls_state_json(read_file(data / "tls/state.json"));
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, expected);
}

TEST(ServerStart, DisableHttpsRefusesACorruptState) {
  TempFolder temp;
  const fs::path data = temp / "data";
  write_file(data / "tls/state.json", "{\"enabled\": true");
  EXPECT_EQ(describe(start_on(data, {"--disable-https"})), refused("STORAGE_CORRUPT"));
  // The broken text has to stay byte for byte: switching HTTPS off must not replace a state it
  // could not read.
  EXPECT_EQ(read_file(data / "tls/state.json"), "{\"enabled\": true");
}

// ---- The data directory ----

TEST(ServerStart, LockedOrUnusableDataDirectoryIsRefusedBeforeAnyFile) {
  TempFolder temp;
  const fs::path data = temp / "data";
  {
    // This process holds the lock while the child tries to take it on the same folder. The inner
    // scope ends before the next start, because `lock` gives it up when destroyed.
    auto lock = platform::acquire_instance_lock(data);
    ASSERT_TRUE(lock);
    EXPECT_EQ(describe(start_on(data)), refused("DATA_DIRECTORY_LOCKED_OR_UNAVAILABLE"));
    // Switching HTTPS off starts no server, yet it writes into the directory and therefore needs
    // the same lock.
    EXPECT_EQ(describe(start_on(data, {"--disable-https"})),
              refused("DATA_DIRECTORY_LOCKED_OR_UNAVAILABLE"));
    EXPECT_FALSE(fs::exists(data / "settings.json"));
    EXPECT_FALSE(fs::exists(data / "tls"));
  }
  // Released with its descriptor: the next start goes through.
  EXPECT_EQ(describe(start_on(data)), started);

  // A path below a regular file can never become a directory. Unlike a folder without write
  // permission, this also fails when the tests run as root.
  write_file(temp / "plain-file", "x");
  EXPECT_EQ(describe(start_on(temp / "plain-file/data")),
            refused("DATA_DIRECTORY_LOCKED_OR_UNAVAILABLE"));
}

TEST(ServerStart, FirstStartLaysOutTheDataDirectory) {
  TempFolder temp;
  const fs::path data = temp / "data";
  ASSERT_EQ(describe(start_on(data)), started);

  // The empty name stands for the data directory itself. Mode 0700 leaves access to the owner
  // alone.
  for (const char* folder : {"", "engines", "models", "downloads", "operations", "updates", "tls"})
    EXPECT_EQ(mode_of(data / folder), 0700u) << folder;

  const std::string settings = read_file(data / "settings.json");
  // Together these two checks fix the layout: an indent of two spaces and no line break after the
  // closing brace. Other tests edit this text by exact match and depend on it.
  EXPECT_TRUE(settings.starts_with("{\n  ")) << settings;
  EXPECT_TRUE(settings.ends_with("}")) << settings;
  EXPECT_EQ(stored_settings(data), core::default_settings());

  const std::string security_text = read_file(data / "security.json");
  auto security = security::parse_security_json(security_text);
  ASSERT_TRUE(security) << security_text;
  EXPECT_EQ(security->revision, 1u);
  EXPECT_EQ(security->secret.size(), 43u);
  // npos means that no character lies outside the URL-safe base64 alphabet. The padding sign "="
  // is not in the list, so a padded secret would fail too.
  EXPECT_EQ(security->secret.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);

  EXPECT_EQ(read_file(data / "jobs.json"), "[]");

  // A second start changes nothing: the same secret, the same settings.
  ASSERT_EQ(describe(start_on(data)), started);
  // The raw text is compared, not the parsed record, so a rewrite in another layout would count as
  // a change.
  EXPECT_EQ(read_file(data / "security.json"), security_text);
  EXPECT_EQ(read_file(data / "settings.json"), settings);
}

// ---- Stored files that stop the start, or do not ----

class StoredFiles : public ::testing::Test {
 protected:
  // Runs one plain start so that each test begins with files the server wrote itself. A fatal
  // failure here makes GoogleTest skip the test body.
  void SetUp() override {
    ASSERT_EQ(describe(start_on(data_)), started);
    settings_ = read_file(data_ / "settings.json");
  }

  // Writes `content` to `name`, starts, and checks that a refusal left the file alone.
  std::string start_with(const std::string& name, const std::string& content) {
    write_file(data_ / name, content);
    const ProgramRun run = start_on(data_);
    // An accepted file may be rewritten by the server, for instance to complete missing keys, so
    // only a refused one is compared with what was written.
    if (run.exit_code != 0) {
      EXPECT_EQ(read_file(data_ / name), content) << name;
    }
    return describe(run);
  }

  TempFolder temp_;
  // Initialised from `temp_`, which must therefore stay declared above it: members are initialised
  // in order of declaration.
  fs::path data_ = temp_ / "data";
  std::string settings_;  // settings.json as the first start wrote it
};

TEST_F(StoredFiles, SettingsFileTable) {
  struct Case {
    std::string name;
    std::string content;
    std::string expected;
  };
  // Text that breaks the format (an unknown or missing key, nothing at all, a second value) gives
  // STORAGE_CORRUPT, while a well-formed file with an unacceptable value gives INVALID_SETTINGS.
  // For the idle timeout, 0 and 10 are accepted but 5 is not. Each row is derived from `settings_`
  // and replaces the whole file, so no row depends on the one before.
  const Case cases[] = {
      {"metadata retention 3600",
       replaced(settings_, "\"metadata_retention_seconds\": 86400",
                "\"metadata_retention_seconds\": 3600"),
       refused("INVALID_SETTINGS")},
      {"idle timeout 0",
       replaced(settings_, "\"idle_timeout_seconds\": 300", "\"idle_timeout_seconds\": 0"),
       started},
      {"idle timeout 10",
       replaced(settings_, "\"idle_timeout_seconds\": 300", "\"idle_timeout_seconds\": 10"),
       started},
      {"idle timeout 5",
       replaced(settings_, "\"idle_timeout_seconds\": 300", "\"idle_timeout_seconds\": 5"),
       refused("INVALID_SETTINGS")},
      {"stored port 0", replaced(settings_, "\"port\": 32180", "\"port\": 0"),
       refused("INVALID_SETTINGS")},
      {"unknown key", replaced(settings_, "{\n", "{\n  \"colour\": \"blue\",\n"),
       refused("STORAGE_CORRUPT")},
      {"required key missing", replaced(settings_, "\"port\": 32180,\n", ""),
       refused("STORAGE_CORRUPT")},
      {"empty", "", refused("STORAGE_CORRUPT")},
      {"second value after it", settings_ + "{}", refused("STORAGE_CORRUPT")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(start_with("settings.json", c.content), c.expected);
  }
}

TEST_F(StoredFiles, SettingsWithoutTheUpdateKeysAreCompletedOnDisk) {
  std::string old = settings_;
  for (const char* key : {"update_drain_timeout_seconds", "update_health_timeout_seconds",
                          "update_prereleases", "diagnostic_logs"}) {
    // The indent and the opening quote are part of the search, so a longer key that merely ends in
    // this name cannot match.
    const auto at = old.find("  \"" + std::string(key) + "\"");
    ASSERT_NE(at, std::string::npos) << key;
    // Removes the whole line with its line break: with `at` at 40 and the break at 75, 36
    // characters go. The rest stays valid JSON only as long as a key that is kept comes last,
    // since the line before would otherwise end in a stray comma.
    old.erase(at, old.find('\n', at) + 1 - at);
  }
  // An older file with other values than the defaults, so the rewrite is visible.
  old = replaced(old, "\"port\": 32180", "\"port\": 8080");
  EXPECT_EQ(start_with("settings.json", old), started);
  core::Settings expected = core::default_settings();
  expected.port = 8080;
  EXPECT_EQ(stored_settings(data_), expected);
  // `expected` comes from default_settings(), so comparing against it would accept any default;
  // these two lines pin the numbers.
  EXPECT_EQ(expected.update_drain_timeout_seconds, 900u);
  EXPECT_EQ(expected.update_health_timeout_seconds, 120u);
  // The completed file must match the first one in every byte but the port, which covers the place
  // and layout of the restored keys.
  EXPECT_EQ(read_file(data_ / "settings.json"),
            replaced(settings_, "\"port\": 32180", "\"port\": 8080"));
}

TEST_F(StoredFiles, OtherRecordFilesThatStopTheStart) {
  struct Case {
    std::string name;
    std::string content;
  };
  // Besides empty and cut-off text, the rows cover valid JSON of the wrong shape: jobs.json has to
  // be an array, so "{}" is refused, and operations.json has to be an object of records, so "[]"
  // and a plain number as entry are refused.
  const Case cases[] = {
      {"security.json", ""},
      {"profiles.json", "{"},
      {"jobs.json", "[" + job("j", now_seconds()) + ","},
      {"jobs.json", "{}"},
      {"operations.json", "{\"op\": 1}"},
      {"operations.json", "[]"},
      {"updates/pending.json", "{\"maintenance\": true}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.content);
    // Kept so that the file can be put back after the case; otherwise the next start would be
    // refused because of this file and not the one under test.
    const std::string before = read_file(data_ / c.name);
    EXPECT_EQ(start_with(c.name, c.content), refused("STORAGE_CORRUPT"));
    // read_file answers with this text when there is no such file. Writing it back would create a
    // corrupt file, so the file is removed instead.
    if (before == "(no file)") {
      fs::remove(data_ / c.name);
    } else {
      write_file(data_ / c.name, before);
    }
  }
  // Confirms that everything was put back and that the refusals themselves left nothing behind
  // that blocks a start.
  EXPECT_EQ(describe(start_on(data_)), started);
}

TEST_F(StoredFiles, JobTableLimit) {
  // Old records: all dropped once loaded, so the write-back stays small.
  const std::string over = job_array(20001, 0);
  EXPECT_EQ(start_with("jobs.json", over), refused("METADATA_LIMIT"));
  EXPECT_EQ(start_with("jobs.json", job_array(20000, 0)), started);
  EXPECT_EQ(read_file(data_ / "jobs.json"), "[]");
}

TEST_F(StoredFiles, JobsAfterARestart) {
  const std::uint64_t now = now_seconds();
  // Four records go in and three come out in the same order, as only the one aged two days is past
  // the limit. The job dated an hour ahead guards the age calculation: in unsigned seconds, now -
  // created_at would wrap to a huge age and drop a record that must stay.
  const std::string table =
      "[" + job("running", now - 10, "running") + "," + job("completed", now - 3600) + "," +
      job("two-days", now - 2 * 86400, "failed") + "," + job("future", now + 3600, "queued") + "]";
  EXPECT_EQ(start_with("jobs.json", table), started);

  auto jobs = jobs::parse_jobs_json(read_file(data_ / "jobs.json"));
  ASSERT_TRUE(jobs);
  ASSERT_EQ(jobs->size(), 3u);
  EXPECT_EQ((*jobs)[0].id, "running");
  EXPECT_EQ((*jobs)[0].status, jobs::JobStatus::failed);
  EXPECT_EQ((*jobs)[0].error, "SERVER_RESTARTED");
  // With value_or(0) a missing completion time fails the comparison instead of throwing.
  EXPECT_GE((*jobs)[0].completed_at.value_or(0), now);
  EXPECT_EQ((*jobs)[1].id, "completed");
  // A completed job keeps its record, but its result was held in memory only, so it is marked as
  // lost.
  EXPECT_EQ((*jobs)[1].result_unavailable, "RESULT_LOST_AFTER_RESTART");
  EXPECT_EQ((*jobs)[2].id, "future");
  EXPECT_EQ((*jobs)[2].error, "SERVER_RESTARTED");
}

// Jobs admitted and moved on in process, then the real server started on the same folder:
// what was under way fails with "SERVER_RESTARTED", results are lost, and everything else of
// each record (its digests above all) comes back as it was written.
TEST_F(StoredFiles, AdmittedJobsAcrossARestart) {
  namespace fx = korvel::server::fixtures;
  fx::install_admission_components(data_);
  // Built once, because the last step of the test must send exactly the same key again.
  const boost::beast::http::fields idempotent = [] {
    boost::beast::http::fields fields;
    fields.set("idempotency-key", "order-1");
    return fields;
  }();
  std::vector<std::string> ids;
  std::vector<std::string> receipts;
  {
    // This state lives only in the inner scope, so it is gone before the real server starts on the
    // folder.
    auto state = fx::load_state(data_);
    ASSERT_TRUE(state) << state.error().code;
    for (int k = 0; k < 4; ++k) {
      // Each job has a caller of its own, k0 to k3, and only the first carries the idempotency
      // key.
      const auto accepted = jobs::submit_inference_now(
          (*state)->jobs, fx::key_caller("k" + std::to_string(k)),
          k == 0 ? idempotent : boost::beast::http::fields{}, fx::chat());
      ASSERT_TRUE(accepted) << accepted.error().code;
      ids.push_back((*accepted)["id"]);
      receipts.push_back((*accepted)["receipt"]);
    }
    // Declared after `state` and so destroyed before it, which releases the lock while the state
    // still exists. `table` below is a reference that is valid only while this is held.
    auto held = (*state)->jobs.lock_for_change();
    const std::uint64_t now = now_seconds();
    auto& table = held.jobs();
    // The statuses are set by hand to cover each stage: job 0 is loading, job 1 running with its
    // execution facts, job 2 stays queued and job 3 gets an outcome.
    table[0].metadata.status = jobs::JobStatus::loading;
    table[0].metadata.started_at = now;
    table[1].metadata.status = jobs::JobStatus::running;
    table[1].metadata.started_at = now;
    jobs::Execution& facts = table[1].metadata.execution.emplace();
    facts.model = fx::admission_model;
    facts.engine = "llama-cpu";
    facts.profile_revision = 1;
    facts.context = 4096;
    facts.backend = "cpu";
    facts.observed_at = now;
    jobs::record_job_outcome(held, ids[3], base::json::JsonValue("answer"), now,
                             held.records().settings.max_memory_bytes);
    // Saves the table as changed above, so the server finds on disk what an interrupted run would
    // have left.
    ASSERT_TRUE(jobs::write_jobs(data_, table));
  }
  const auto written = jobs::parse_jobs_json(read_file(data_ / "jobs.json")).value();
  ASSERT_EQ(written.size(), 4u);
  EXPECT_EQ(written[2].status, jobs::JobStatus::queued);

  ASSERT_EQ(describe(start_on(data_)), started);
  // Read once the run is over, which makes it an upper bound for the completion times that the
  // server set during its start.
  const std::uint64_t after = now_seconds();
  const auto restored = jobs::parse_jobs_json(read_file(data_ / "jobs.json")).value();
  ASSERT_EQ(restored.size(), 4u);
  for (std::size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    // Copies the whole record and changes only what a restart may change, so any other difference
    // fails the comparison. The completion time cannot be predicted; it is checked against its
    // bounds and then taken over.
    jobs::Metadata expected = written[k];
    expected.status = jobs::JobStatus::failed;
    expected.error = "SERVER_RESTARTED";
    ASSERT_TRUE(restored[k].completed_at);
    EXPECT_GE(*restored[k].completed_at, written[k].created_at);
    EXPECT_LE(*restored[k].completed_at, after);
    expected.completed_at = restored[k].completed_at;
    EXPECT_EQ(restored[k], expected);
  }
  jobs::Metadata completed = written[3];
  completed.result_unavailable = "RESULT_LOST_AFTER_RESTART";
  EXPECT_EQ(restored[3], completed);

  // Loaded again: the views say so, receipts still open the jobs, and the same key and body
  // still name the first job.
  auto state = fx::load_state(data_);
  ASSERT_TRUE(state) << state.error().code;
  {
    // The scope gives the lock back before submit_inference_now below, which is handed the job
    // store itself and not a lock already held.
    auto held = (*state)->jobs.lock_for_change();
    const auto view = [&](std::size_t k) {
      return base::json::write_json_compact(jobs::job_view(
          held.jobs()[k], after, held.records().settings.result_retention_seconds)["result_info"]);
    };
    EXPECT_EQ(view(1), R"({"state":"failed","reason":"SERVER_RESTARTED","expires_at":null})");
    EXPECT_EQ(
        view(3),
        R"({"state":"lost_after_restart","reason":"RESULT_LOST_AFTER_RESTART","expires_at":null})");
    for (std::size_t k = 0; k < 4; ++k) {
      boost::beast::http::fields fields;
      // The caller is anonymous, so the receipt is the only thing that can open the job.
      fields.set("x-job-receipt", receipts[k]);
      EXPECT_TRUE(jobs::check_job_access(held.jobs()[k].metadata, fx::anonymous_caller(), fields));
    }
  }
  // Same caller, key and body as the first submission. The answer is the old job although it has
  // failed, and the table still has four entries, so nothing was queued again.
  const auto repeat =
      jobs::submit_inference_now((*state)->jobs, fx::key_caller("k0"), idempotent, fx::chat());
  ASSERT_TRUE(repeat) << repeat.error().code;
  EXPECT_EQ((*repeat)["id"], ids[0]);
  EXPECT_EQ((*repeat)["status"], "failed");
  EXPECT_EQ((*state)->jobs.lock().jobs().size(), 4u);
}

TEST_F(StoredFiles, OneInstalledModelBecomesTheDefault) {
  const core::Settings before = stored_settings(data_);
  // The engine is there to show that only components of kind "model" count towards the single one.
  install(data_, "llama", "engine");
  install(data_, "only-model", "model");
  EXPECT_EQ(describe(start_on(data_)), started);
  core::Settings expected = before;
  expected.default_model = "only-model";
  // Choosing a default counts as an edit and raises the revision by one, unlike the command-line
  // options. The second start below must not raise it again.
  expected.revision = before.revision + 1;
  EXPECT_EQ(stored_settings(data_), expected);

  // Once named, a second model changes nothing.
  install(data_, "second-model", "model");
  EXPECT_EQ(describe(start_on(data_)), started);
  EXPECT_EQ(stored_settings(data_), expected);
}

TEST_F(StoredFiles, TwoInstalledModelsChooseNoDefault) {
  install(data_, "model-a", "model");
  install(data_, "model-b", "model");
  EXPECT_EQ(describe(start_on(data_)), started);
  // The comparison covers the whole text, so the revision must not have moved either.
  EXPECT_EQ(read_file(data_ / "settings.json"), settings_);
}

// ---- What the build keeps in memory only ----

class BuiltState : public ::testing::Test {
 protected:
  base::Result<state::AppState> build(const base::Clock& clock = base::SystemClock::instance()) {
    return korvel::server::fixtures::load_state(data_, clock);
  }

  TempFolder temp_;
  fs::path data_ = temp_ / "data";
};

// The download that was under way becomes a failed operation, while the update in phase "ready"
// stays running. The stored file keeps the old statuses, so the correction exists only in the
// built state.
TEST_F(BuiltState, InterruptedOperationsFailInMemoryOnly) {
  const std::string stored =
      R"({"install": {"id": "install", "kind": "install", "target": "m", "status": "running",)"
      R"( "phase": "downloading", "bytes": 5, "total": 10, "created_at": 1},)"
      R"( "update": {"id": "update", "kind": "update", "target": "1.0.5", "status": "running",)"
      R"( "phase": "ready", "bytes": 0, "total": 0, "created_at": 2}})";
  write_file(data_ / "operations.json", stored);
  auto state = build();
  ASSERT_TRUE(state) << state.error().code;
  {
    // The scope bounds the lock; `install` refers into the locked records and must not be used
    // after it.
    auto records = (*state)->records.lock();
    ASSERT_EQ(records->operations.size(), 2u);
    const core_state::Operation& install = records->operations.at("install");
    EXPECT_EQ(install.status, core_state::OperationStatus::failed);
    EXPECT_EQ(install.error, "SERVER_RESTARTED");
    EXPECT_EQ(records->operations.at("update").status, core_state::OperationStatus::running);
  }
  EXPECT_EQ(read_file(data_ / "operations.json"), stored);
}

TEST_F(BuiltState, MissingOperationsFileIsAnEmptyRegistry) {
  auto state = build();
  ASSERT_TRUE(state) << state.error().code;
  EXPECT_TRUE((*state)->records.lock()->operations.empty());
  EXPECT_FALSE(fs::exists(data_ / "operations.json"));
  // The shared outbound client is part of every built state.
  EXPECT_NE((*state)->outbound_client, nullptr);
}

TEST_F(BuiltState, PendingUpdateRecordDecidesMaintenance) {
  struct Case {
    std::optional<bool> maintenance;  // no record when absent
    bool update_pending;
    bool in_maintenance;
  };
  // That the record exists decides `pending`, and the flag inside it decides maintenance: a record
  // with false gives a pending update without maintenance.
  const Case cases[] = {{std::nullopt, false, false}, {false, true, false}, {true, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maintenance ? (*c.maintenance ? "maintenance" : "no maintenance") : "none");
    // Clears what the previous case wrote. When there is no file, fs::remove returns false and
    // does not throw.
    fs::remove(data_ / "updates/pending.json");
    if (c.maintenance) {
      write_file(data_ / "updates/pending.json",
                 R"({"operation": "op", "transaction": "t", "maintenance": )" +
                     std::string(*c.maintenance ? "true" : "false") + R"(, "drain_started": 1})");
    }
    auto state = build();
    ASSERT_TRUE(state) << state.error().code;
    EXPECT_EQ((*state)->updates.pending.load(), c.update_pending);
    EXPECT_EQ((*state)->records.lock()->maintenance, c.in_maintenance);
  }
}

TEST_F(BuiltState, JobsAreKeptForLessThanADay) {
  const std::uint64_t now = 1'800'000'000;
  // A fixed time makes the boundary exact: a job aged 86399 seconds is kept and one aged 86400 is
  // dropped. With the real clock, a second passing between the write and the load could tip the
  // first over. Declared before `state`, which is built from a reference to it, so the clock is
  // destroyed last.
  const base::ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(now))};
  write_file(data_ / "jobs.json", "[" + job("day-minus-one-second", now - 86399) + "," +
                                      job("one-day", now - 86400) + "]");
  auto state = build(clock);
  ASSERT_TRUE(state) << state.error().code;
  auto held = (*state)->jobs.lock_for_change();
  ASSERT_EQ(held.jobs().size(), 1u);
  EXPECT_EQ(held.jobs()[0].metadata.id, "day-minus-one-second");
}

// Sets an environment variable for one scope and puts the old value back.
class EnvironmentScope {
 public:
  // A null value removes the variable. The environment belongs to the whole process, so no other
  // thread may use it while a scope begins or ends.
  EnvironmentScope(const char* name, const char* value) : name_(name) {
    // The old value is copied before the change, because setenv may invalidate the pointer that
    // getenv returned.
    if (const char* old = ::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvironmentScope() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, possibly over a newer value.
  EnvironmentScope(const EnvironmentScope&) = delete;
  EnvironmentScope& operator=(const EnvironmentScope&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object; a string literal does.
  const char* name_;
  // Empty means that the variable was not set, which differs from being set to an empty string,
  // and the destructor restores the two differently.
  std::optional<std::string> old_;
};

TEST_F(BuiltState, AllowedHosts) {
  // Every interface address counts as a host name; loopback is always among them.
  std::set<std::string> addresses;
  auto interfaces = platform::list_network_interfaces();
  ASSERT_TRUE(interfaces);
  for (const auto& entry : *interfaces)
    addresses.insert(entry.address.ip.to_string());
  EXPECT_TRUE(addresses.contains("127.0.0.1"));

  struct Case {
    const char* computer_name;
    const char* host_name;
    std::set<std::string> added;
  };
  // Names are lowered beyond ASCII, so C3 89 becomes C3 A9, and a name that is not valid UTF-8
  // adds nothing: FF never occurs in UTF-8, and 28 cannot follow C3. "LocalHost" becomes a name
  // already in the set. The literals are split after the escapes because "C" and "c" are hex
  // digits and would be read as part of them.
  const Case cases[] = {
      {"MyHost", nullptr, {"myhost"}},
      {nullptr, "\xFF\xFEhost", {}},
      {"\xC3\x89"
       "COLE",
       "Second.Example",
       {"\xC3\xA9"
        "cole",
        "second.example"}},
      {"LocalHost", "\xC3\x28", {}},
      {nullptr, nullptr, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.added));
    // Both variables are set or removed in each case, so the names of the machine running the test
    // cannot slip in. The old values return at the end of each pass.
    EnvironmentScope computer("COMPUTERNAME", c.computer_name);
    EnvironmentScope host("HOSTNAME", c.host_name);
    auto state = build();
    ASSERT_TRUE(state) << state.error().code;
    std::set<std::string> expected{"localhost", "127.0.0.1", "::1"};
    expected.insert(addresses.begin(), addresses.end());
    expected.insert(c.added.begin(), c.added.end());
    EXPECT_EQ((*state)->allowed_hosts, expected);
  }
}

// Without IPv6 the server warns once and serves on IPv4 alone (needs root for a network
// namespace of its own).
TEST(ServerServe, WithoutIpv6ServesOnIpv4Alone) {
  if (!own_network_namespace()) GTEST_SKIP() << "needs a network namespace of its own";
  TempFolder temp;
  // Spelled out here because run_server has no place for the extra step that turns IPv6 off, which
  // stays inside the new namespace. The shell takes the program path as "$0" and the remaining
  // words as "$@". With exec the server replaces the shell, so the stop signal and the exit status
  // are its own; the "&&" chain keeps it from starting if a preparation fails.
  std::vector<std::string> arguments{
      "--net",
      "--",
      "/bin/sh",
      "-c",
      "ip link set lo up && echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6 && "
      "exec \"$0\" \"$@\"",
      KORVEL_SERVER_PROGRAM,
      "--data-dir",
      (temp / "data").string()};
  auto run = korvel::testing::run_program("/usr/bin/unshare", arguments, {},
                                          korvel::testing::StopOnLine{"SERVER_READY port="});
  EXPECT_EQ(describe(run), "served exit 0 out[] err[IPV6_UNAVAILABLE\n]");
  // describe() cuts the ready line out of its text, so the port and transport are checked on the
  // raw output.
  EXPECT_EQ(run.out, "SERVER_READY port=32180 transport=http\n");
}

}  // namespace
}  // namespace korvel::server

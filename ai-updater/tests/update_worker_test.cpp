// The update worker, its rollback and the recovery over a real journal in a temporary state
// directory, with the machine's operations replaced by a recording stand-in: every row of
// the resume table, the failure handling after each kind of failed step, a worker killed at
// each journal mark (in a child process, by the crash points or inside a step) followed by
// the next worker, the start checks, `--recover`, and the restore modes' body.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "korvel/testing/files.hpp"
#include "korvel/testing/results.hpp"
#include "service/rollback.hpp"
#include "service/update_worker.hpp"

namespace korvel::updater {
namespace {

namespace fs = std::filesystem;
using korvel::testing::code_of;
using korvel::testing::read_file;
using korvel::testing::TempFolder;
using korvel::testing::write_file;
using Calls = std::vector<std::string>;

const std::string kId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
// A well-formed UUID too, so a refusal of it comes from the comparison with the journal and not
// from the check of its form.
const std::string kOtherId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Records each operation as "name" or "name:version"; a step named in `failures` fails with
// its code, one named `kill_at` ends the process as a SIGKILL would.
class RecordingSteps : public UpdateSteps {
 public:
  Calls calls;
  // The keys are the full recorded names, version included, so "health:1.0.5" can fail while
  // "health:1.0.4" still succeeds. An entry stays in force for the whole run: with "start" listed,
  // each start fails.
  std::map<std::string, std::string> failures;
  std::string kill_at;
  // Runs after the call is recorded and before the kill or the failure takes effect, so a test can
  // change the journal in the middle of a step.
  std::function<void(const std::string&)> on_call;

  // A failure set for "chat" returns from here through KORVEL_TRY. Otherwise the worker receives a
  // plain ChatHold.
  base::Result<std::unique_ptr<ChatHold>> coordinate_chat(const fs::path&) override {
    KORVEL_TRY(step("chat"));
    return std::make_unique<ChatHold>();
  }
  base::Result<void> load_cached_release(std::string_view version) override {
    return step("cache:" + std::string(version));
  }
  base::Result<void> stop_server_and_updater() override { return step("stop"); }
  base::Result<void> start_updater_and_server() override { return step("start"); }
  base::Result<void> snapshot_common_settings(const fs::path&, const fs::path&) override {
    return step("snapshot");
  }
  base::Result<void> restore_common_settings(const fs::path&, const fs::path&) override {
    return step("restore-settings");
  }
  base::Result<void> backup_program_files(const fs::path&, const fs::path&) override {
    return step("backup");
  }
  base::Result<void> restore_program_files(const fs::path&, const fs::path&) override {
    return step("restore-programs");
  }
  base::Result<void> install_package(const fs::path& package) override {
    // The package's cache folder is named by its version.
    return step("install:" + package.parent_path().filename().string());
  }
  base::Result<void> wait_for_server_health(const Config&, std::string_view version,
                                            std::uint64_t) override {
    return step("health:" + std::string(version));
  }
  base::Result<void> verify_installed_version(std::string_view version) override {
    return step("verify:" + std::string(version));
  }
  // The operation returns nothing, so a failure listed for "disable" would be recorded as a call
  // but never reach the worker.
  void disable_update_worker_unit(std::string_view) override { (void)step("disable"); }
  // Answers process id 0, which the recovery test later looks for in the journal's worker_pid.
  base::Result<std::uint32_t> start_update_worker_unit(std::string_view) override {
    KORVEL_TRY(step("start-worker"));
    return 0u;
  }

 private:
  // The order matters: the name is recorded first, so a failed step still appears in the calls,
  // and the hook sees the journal before any failure is handed back.
  base::Result<void> step(const std::string& name) {
    calls.push_back(name);
    if (on_call) on_call(name);
    // SIGKILL cannot be caught, so no destructor or error path runs and only what already reached
    // the journal on disk is left for the next worker.
    if (name == kill_at) ::kill(::getpid(), SIGKILL);
    if (const auto it = failures.find(name); it != failures.end()) return base::fail(it->second);
    return {};
  }
};

// The journal's flags and phase as one comparable value.
struct Outcome {
  // The defaults let a table row stop early: {"completed", {}, true} means no error,
  // install_started set and the three rollback marks false. Fields such as updated_at and
  // worker_pid are left out and so are not compared.
  std::string phase;
  std::optional<std::string> error;
  bool install_started = false;
  bool rollback_attempted = false;
  bool rollback_installed = false;
  bool rollback_restored = false;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// GoogleTest prints a failed comparison through this operator. The flags come out as four digits
// in the same order as the text given to store, so "1100" reads the same in both places.
std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  return out << o.phase << " error=" << o.error.value_or("null") << " flags=" << o.install_started
             << o.rollback_attempted << o.rollback_installed << o.rollback_restored;
}

// One text per run compares order, repeats and absence of calls at once, and a run with no calls
// gives an empty text.
std::string joined(const Calls& calls) {
  std::string text;
  for (const auto& call : calls)
    text += (text.empty() ? "" : " ") + call;
  return text;
}

class UpdateWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    Config config{"/usr/lib/korvel-ai-server/korvel-ai-server", "/var/lib/korvel-ai-server", 990,
                  990};
    write_file(state_ / "config.json", serialize_config(config));
    fs::permissions(state_ / "config.json", static_cast<fs::perms>(0600));
  }

  // A transaction of this test in `phase` with the flags given as a text of four 0/1 digits
  // (install_started and the three rollback marks).
  void store(const std::string& phase, const std::string& flags = "0000",
             std::optional<std::string> error = std::nullopt) {
    Transaction t;
    t.id = kId;
    t.previous_version = "1.0.4";
    t.version = "1.0.5";
    t.channel = "stable";
    t.phase = phase;
    t.error = std::move(error);
    t.created_at = 1;
    t.updated_at = 1;
    t.health_timeout_seconds = 30;
    // The position in the text decides: "1100" sets install_started and rollback_attempted and
    // leaves rollback_installed and rollback_restored false. The text must have four characters,
    // since each is read without a length check.
    t.install_started = flags[0] == '1';
    t.rollback_attempted = flags[1] == '1';
    t.rollback_installed = flags[2] == '1';
    t.rollback_restored = flags[3] == '1';
    // A value other than 0, so that the recovery test can tell a newly written worker_pid from the
    // one stored here.
    t.worker_pid = 77;
    // A failed ASSERT leaves only this helper. GoogleTest marks the test as failed, but the
    // calling test goes on with its next line.
    ASSERT_TRUE(journal_.write_active_transaction(t));
  }

  Transaction stored() const {
    const auto t = journal_.read_active_transaction();
    EXPECT_TRUE(t && *t);
    // The read can fail, or succeed with no transaction; both are reported by the EXPECT above. An
    // empty record is returned then, so the callers never dereference a missing one.
    return t && *t ? **t : Transaction{};
  }

  Outcome outcome() const {
    const Transaction t = stored();
    return {t.phase,
            t.error,
            t.install_started,
            t.rollback_attempted,
            t.rollback_installed,
            t.rollback_restored};
  }

  // Runs a worker in a child process that is expected to die by SIGKILL: at the crash point
  // `crash_at`, or inside the step `kill_at` of the stand-in.
  void run_killed_worker(const std::string& crash_at, RecordingSteps steps) {
    // The child works on the same state directory, so its journal writes outlive it, while the
    // calls it records stay in its own memory and are lost to the parent.
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      // Set in the child alone. The parent's environment stays as it was, so the next worker, run
      // in the parent, does not die at the same crash point.
      if (!crash_at.empty()) ::setenv("KORVEL_CRASH_AT", crash_at.c_str(), 1);
      (void)run_update_worker(kId, journal_, steps);
      ::_exit(0);
    }
    int status = 0;
    // Waiting also makes sure that the first worker is gone before the next one opens the same
    // journal. A worker that never reaches its kill ends through _exit(0), which is no signal, and
    // the check below then fails.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the worker was not killed at " << crash_at << steps.kill_at;
  }

  // Must be declared before journal_, which takes its path while being constructed. Members are
  // destroyed in reverse order, so the folder also outlives the journal.
  TempFolder state_;
  Journal journal_{state_.path()};
};

// Both releases are loaded from the cache before "stop", so a missing package is found while
// nothing has been stopped yet, and the version to go back to is at hand before the new one is
// installed.
const std::string kInstall =
    "chat cache:1.0.5 cache:1.0.4 stop snapshot backup install:1.0.5 start health:1.0.5 disable";
// The calls of the rollback alone. "chat" and "disable" belong to the worker around it, so the
// tables add them, while the test that calls roll_back_update directly sees neither.
const std::string kRollback =
    "cache:1.0.4 stop install:1.0.4 restore-settings restore-programs start health:1.0.4";

// The flags decide where a worker resumes. With "1110" the old package is already in place and
// only the restore is repeated; with "1111" the restore is done as well and only start and health
// remain. With "1100" the reinstall may have stopped halfway, so the worker does not repeat it: it
// starts the units and ends in recovery_required.
TEST_F(UpdateWorker, FollowsTheResumeTableOnTheFourFlags) {
  struct Case {
    const char* name;
    const char* phase;
    const char* flags;
    std::string calls;
    Outcome after;
  };
  const Case cases[] = {
      {"fresh: the install path", "applying", "0000", kInstall, {"completed", {}, true}},
      {"install begun: the rollback",
       "restarting",
       "1000",
       "chat " + kRollback + " disable",
       {"recovered", {}, true, true, true, true}},
      {"reopened by --recover: the rollback",
       "applying",
       "1000",
       "chat " + kRollback + " disable",
       {"recovered", {}, true, true, true, true}},
      {"rollback begun only: interrupted",
       "recovering",
       "1100",
       "chat start disable",
       {"recovery_required", "UPDATE_RECOVERY_INTERRUPTED", true, true}},
      {"reinstalled: finish the restore",
       "recovering",
       "1110",
       "chat stop restore-settings restore-programs start health:1.0.4 disable",
       {"recovered", {}, true, true, true, true}},
      {"restored: restart only",
       "recovering",
       "1111",
       "chat start health:1.0.4 disable",
       {"recovered", {}, true, true, true, true}},
      // The rollback marks decide even where install_started reads false.
      {"marks without install_started",
       "recovering",
       "0111",
       "chat start health:1.0.4 disable",
       {"recovered", {}, false, true, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row overwrites the journal, so no row sees what the one before it left behind.
    store(c.phase, c.flags);
    RecordingSteps steps;
    // The worker returns success once the journal holds a terminal phase, even recovery_required.
    // The result of the update is therefore read from the journal and not from this return value.
    ASSERT_TRUE(run_update_worker(kId, journal_, steps));
    EXPECT_EQ(joined(steps.calls), c.calls);
    EXPECT_EQ(outcome(), c.after);
  }
}

TEST_F(UpdateWorker, HandlesEachKindOfFailedStep) {
  struct Case {
    const char* name;
    const char* flags;
    std::map<std::string, std::string> failures;
    std::string calls;
    Outcome after;
  };
  // The dividing line is install_started. Before it, a failure starts the units again and waits
  // for 1.0.4: healthy ends as failed, otherwise recovery_required. After it, a failure leads to
  // the rollback. A rollback that succeeds keeps the code of the first failure, but one that fails
  // puts its own code there, as UPDATE_RESTORE_FAILED replaces UPDATE_INSTALL_FAILED. An unhealthy
  // 1.0.4 before any installation does not replace the first code.
  const Case cases[] = {
      {"dpkg fails: rolled back",
       "0000",
       {{"install:1.0.5", "UPDATE_INSTALL_FAILED"}},
       "chat cache:1.0.5 cache:1.0.4 stop snapshot backup install:1.0.5 " + kRollback + " disable",
       {"recovered", "UPDATE_INSTALL_FAILED", true, true, true, true}},
      {"new version never healthy: rolled back",
       "0000",
       {{"health:1.0.5", "UPDATE_HEALTH_TIMEOUT"}},
       "chat cache:1.0.5 cache:1.0.4 stop snapshot backup install:1.0.5 start health:1.0.5 " +
           kRollback + " disable",
       {"recovered", "UPDATE_HEALTH_TIMEOUT", true, true, true, true}},
      {"chat refuses: units never stopped",
       "0000",
       {{"chat", "UPDATE_CHAT_REFUSED"}},
       "chat start health:1.0.4 disable",
       {"failed", "UPDATE_CHAT_REFUSED"}},
      {"previous release missing: nothing stopped",
       "0000",
       {{"cache:1.0.4", "UPDATE_CACHE_MISSING"}},
       "chat cache:1.0.5 cache:1.0.4 start health:1.0.4 disable",
       {"failed", "UPDATE_CACHE_MISSING"}},
      {"failed before installing, old version unhealthy",
       "0000",
       {{"backup", "UPDATE_BACKUP_FAILED"}, {"health:1.0.4", "UPDATE_HEALTH_TIMEOUT"}},
       "chat cache:1.0.5 cache:1.0.4 stop snapshot backup start health:1.0.4 start disable",
       {"recovery_required", "UPDATE_BACKUP_FAILED"}},
      {"failed before installing, units do not start",
       "0000",
       {{"snapshot", "UPDATE_BACKUP_UNSAFE"}, {"start", "UPDATE_SERVICE_FAILED"}},
       "chat cache:1.0.5 cache:1.0.4 stop snapshot start start disable",
       {"recovery_required", "UPDATE_BACKUP_UNSAFE"}},
      {"the rollback fails: its code, units started once more",
       "0000",
       {{"install:1.0.5", "UPDATE_INSTALL_FAILED"}, {"restore-settings", "UPDATE_RESTORE_FAILED"}},
       "chat cache:1.0.5 cache:1.0.4 stop snapshot backup install:1.0.5 cache:1.0.4 stop "
       "install:1.0.4 restore-settings start disable",
       {"recovery_required", "UPDATE_RESTORE_FAILED", true, true, true}},
      {"resumed rollback fails",
       "1000",
       {{"health:1.0.4", "UPDATE_HEALTH_TIMEOUT"}},
       "chat " + kRollback + " start disable",
       {"recovery_required", "UPDATE_HEALTH_TIMEOUT", true, true, true, true}},
      {"install begun, chat locks refused: no rollback",
       "1000",
       {{"chat", "UPDATE_CHAT_REFUSED"}},
       "chat start disable",
       {"recovery_required", "UPDATE_CHAT_REFUSED", true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The phase is the same for each row, so the difference between the rows starting at "0000"
    // and those at "1000" comes from the flags alone.
    store("applying", c.flags);
    RecordingSteps steps;
    steps.failures = c.failures;
    ASSERT_TRUE(run_update_worker(kId, journal_, steps));
    EXPECT_EQ(joined(steps.calls), c.calls);
    EXPECT_EQ(outcome(), c.after);
  }
}

// A worker killed at each mark; the next one resumes and ends terminal without installing
// the new version a second time once its installation had begun.
TEST_F(UpdateWorker, ResumesAfterAKillAtEachMark) {
  struct Case {
    const char* crash_at;  // crash point, or the stand-in's step
    bool in_step;
    // Failures of the first worker only. The rollback marks are reached only if the new version
    // fails its health check, so those rows need one.
    std::map<std::string, std::string> first_failures;
    std::string resumed_calls;
    Outcome after;
  };
  // A kill up to "update-backed-up" leaves install_started false, and the next worker repeats the
  // whole install path. From "update-install-started" on it rolls back instead. A kill inside
  // "install:1.0.4" ends like one at "rollback-attempted", because the mark for the finished
  // reinstall was not yet written. The error stays null where the first worker died before any
  // step had failed.
  const Case cases[] = {
      {"snapshot", true, {}, kInstall, {"completed", {}, true}},
      {"update-backed-up", false, {}, kInstall, {"completed", {}, true}},
      {"update-install-started",
       false,
       {},
       "chat " + kRollback + " disable",
       {"recovered", {}, true, true, true, true}},
      {"install:1.0.5",
       true,
       {},
       "chat " + kRollback + " disable",
       {"recovered", {}, true, true, true, true}},
      {"update-restarting",
       false,
       {},
       "chat " + kRollback + " disable",
       {"recovered", {}, true, true, true, true}},
      {"rollback-attempted",
       false,
       {{"health:1.0.5", "UPDATE_HEALTH_TIMEOUT"}},
       "chat start disable",
       {"recovery_required", "UPDATE_RECOVERY_INTERRUPTED", true, true}},
      {"install:1.0.4",
       true,
       {{"health:1.0.5", "UPDATE_HEALTH_TIMEOUT"}},
       "chat start disable",
       {"recovery_required", "UPDATE_RECOVERY_INTERRUPTED", true, true}},
      {"rollback-installed",
       false,
       {{"health:1.0.5", "UPDATE_HEALTH_TIMEOUT"}},
       "chat stop restore-settings restore-programs start health:1.0.4 disable",
       {"recovered", "UPDATE_HEALTH_TIMEOUT", true, true, true, true}},
      {"rollback-restored",
       false,
       {{"health:1.0.5", "UPDATE_HEALTH_TIMEOUT"}},
       "chat start health:1.0.4 disable",
       {"recovered", "UPDATE_HEALTH_TIMEOUT", true, true, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.crash_at);
    store("applying");
    RecordingSteps first;
    first.failures = c.first_failures;
    if (c.in_step) first.kill_at = c.crash_at;
    // Only one of the two ways to die is armed: rows with in_step pass no crash point and rely on
    // kill_at, the others leave kill_at empty.
    run_killed_worker(c.in_step ? "" : c.crash_at, first);
    // A terminal phase here would make the next worker do nothing but disable its unit, and the
    // resumed calls below would prove nothing.
    EXPECT_FALSE(phase_is_terminal(stored()));

    // A fresh recorder without failures, so what the next worker does follows from the journal
    // alone.
    RecordingSteps next;
    ASSERT_TRUE(run_update_worker(kId, journal_, next));
    EXPECT_EQ(joined(next.calls), c.resumed_calls);
    EXPECT_EQ(outcome(), c.after);
  }
}

TEST_F(UpdateWorker, StartChecksChangeNothing) {
  struct Case {
    const char* name;
    std::string id;
    const char* phase;
    const char* code;  // nullptr: success
    const char* calls;
  };
  // The braced id passes as a UUID but is not the text in the journal, so it gets
  // UPDATE_TRANSACTION_UNKNOWN, while the shortened one gets UPDATE_TRANSACTION_INVALID. A
  // transaction already in a terminal phase is a success that only disables the unit.
  const Case cases[] = {
      {"not a UUID", "7c9e6679-7425-40de-944b", "applying", "UPDATE_TRANSACTION_INVALID", ""},
      {"braced form of the journal's id", "{" + kId + "}", "applying", "UPDATE_TRANSACTION_UNKNOWN",
       ""},
      {"another transaction", kOtherId, "applying", "UPDATE_TRANSACTION_UNKNOWN", ""},
      {"already completed", kId, "completed", nullptr, "disable"},
      {"already recovery_required", kId, "recovery_required", nullptr, "disable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store(c.phase);
    // Comparing the bytes also catches a rewrite of fields that Outcome leaves out, such as
    // updated_at.
    const std::string before = read_file(journal_.active_path());
    RecordingSteps steps;
    const auto result = run_update_worker(c.id, journal_, steps);
    EXPECT_EQ(code_of(result), c.code ? c.code : "ok");
    EXPECT_EQ(joined(steps.calls), c.calls);
    EXPECT_EQ(read_file(journal_.active_path()), before);
  }

  // With no journal file the answer is the same code as for a foreign id.
  fs::remove(journal_.active_path());
  RecordingSteps steps;
  const auto none = run_update_worker(kId, journal_, steps);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, "UPDATE_TRANSACTION_UNKNOWN");

  store("applying");
  // The lock stays held until the end of the test, so the run below meets a worker lock already
  // taken, although the journal holds a transaction it could resume.
  const auto held = journal_.lock(kWorkerLock);
  ASSERT_TRUE(held);
  const auto busy = run_update_worker(kId, journal_, steps);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code, "UPDATE_IN_PROGRESS");
  // Both runs above share this recorder, so one check shows that neither the missing journal nor
  // the busy lock let an operation through.
  EXPECT_TRUE(steps.calls.empty());
}

TEST_F(UpdateWorker, AFailedErrorRecordEndsTheWorkerWithUnitsStopped) {
  store("applying");
  RecordingSteps steps;
  steps.failures = {{"backup", "UPDATE_BACKUP_FAILED"}};
  // Another transaction takes the journal's place while this worker runs.
  steps.on_call = [&](const std::string& name) {
    if (name != "backup") return;
    // A copy that differs only in its id, so the worker can be turned away for that reason alone.
    Transaction other = stored();
    other.id = kOtherId;
    ASSERT_TRUE(journal_.write_active_transaction(other));
  };
  const auto result = run_update_worker(kId, journal_, steps);
  ASSERT_FALSE(result);
  // The code is that of the refused journal write and not UPDATE_BACKUP_FAILED, which could not be
  // recorded.
  EXPECT_EQ(result.error().code, "UPDATE_TRANSACTION_UNKNOWN");
  // Nothing follows "backup": the transaction in the journal is no longer this worker's, so it
  // neither starts the units nor disables its own.
  EXPECT_EQ(joined(steps.calls), "chat cache:1.0.5 cache:1.0.4 stop snapshot backup");
}

TEST_F(UpdateWorker, RollbackStopsAtTheFailedStepKeepingItsMarks) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> failures;
    const char* code;
    const char* calls;
    Outcome after;
  };
  // The phase stays recovering and the error empty, because the rollback only returns its code and
  // leaves recording it to the worker. The marks show how far it came: attempted is set even when
  // the first step fails, installed follows the reinstall and is there when a restore step fails,
  // and restored is there when only the health check fails.
  const Case cases[] = {
      {"previous release missing: nothing stopped",
       {{"cache:1.0.4", "UPDATE_CACHE_MISSING"}},
       "UPDATE_CACHE_MISSING",
       "cache:1.0.4",
       {"recovering", {}, true, true}},
      {"server unit does not stop: nothing installed",
       {{"stop", "UPDATE_SERVICE_FAILED"}},
       "UPDATE_SERVICE_FAILED",
       "cache:1.0.4 stop",
       {"recovering", {}, true, true}},
      {"program files not restored",
       {{"restore-programs", "UPDATE_BACKUP_INVALID"}},
       "UPDATE_BACKUP_INVALID",
       "cache:1.0.4 stop install:1.0.4 restore-settings restore-programs",
       {"recovering", {}, true, true, true}},
      {"previous version unhealthy: all three marks",
       {{"health:1.0.4", "UPDATE_HEALTH_TIMEOUT"}},
       "UPDATE_HEALTH_TIMEOUT",
       "cache:1.0.4 stop install:1.0.4 restore-settings restore-programs start health:1.0.4",
       {"recovering", {}, true, true, true, true}},
  };
  const auto config = load_updater_config(state_.path());
  ASSERT_TRUE(config);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An installation has begun and no rollback has been tried, the one state in this table from
    // which a rollback may start.
    store("restarting", "1000");
    RecordingSteps steps;
    steps.failures = c.failures;
    const auto result = roll_back_update(*config, kId, journal_, steps);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, c.code);
    EXPECT_EQ(joined(steps.calls), c.calls);
    EXPECT_EQ(outcome(), c.after);

    // Begun once only: a second one changes nothing and runs nothing.
    const std::string before = read_file(journal_.active_path());
    // This recorder has no failures set, so the refusal can only come from the rollback_attempted
    // mark left by the first call.
    RecordingSteps again;
    const auto second = roll_back_update(*config, kId, journal_, again);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, "UPDATE_RECOVERY_ALREADY_ATTEMPTED");
    EXPECT_TRUE(again.calls.empty());
    EXPECT_EQ(read_file(journal_.active_path()), before);
  }
}

TEST_F(UpdateWorker, RecoveryDecidesOnWhatWasInstalled) {
  struct Case {
    const char* name;
    const char* phase;
    const char* flags;
    std::map<std::string, std::string> failures;
    const char* code;  // nullptr: success
    const char* calls;
    Outcome after;
  };
  // With "1000" the new version gets one more chance: healthy means completed, unhealthy means the
  // transaction goes back to applying for a new worker. Once a rollback was attempted, the health
  // wait is skipped and "1110" becomes "1000", so that the new worker may run the whole rollback
  // again. With "0000" only the previous version is checked, and a failed check leaves the journal
  // as it was.
  const Case cases[] = {
      {"new version healthy now: completed, earlier error kept",
       "recovery_required",
       "1000",
       {},
       nullptr,
       "start health:1.0.5",
       {"completed", "UPDATE_INSTALL_FAILED", true}},
      {"new version unhealthy: reopened for a new worker",
       "reboot_required",
       "1000",
       {{"health:1.0.5", "UPDATE_HEALTH_TIMEOUT"}},
       nullptr,
       "start health:1.0.5 start-worker",
       {"applying", "UPDATE_INSTALL_FAILED", true}},
      {"rollback attempted: no health wait, marks cleared",
       "recovery_required",
       "1110",
       {},
       nullptr,
       "start start-worker",
       {"applying", "UPDATE_INSTALL_FAILED", true}},
      {"nothing installed, previous version healthy: failed",
       "recovery_required",
       "0000",
       {},
       nullptr,
       "start health:1.0.4",
       {"failed", "UPDATE_INSTALL_FAILED"}},
      {"nothing installed, previous version unhealthy: kept",
       "recovery_required",
       "0000",
       {{"health:1.0.4", "UPDATE_HEALTH_TIMEOUT"}},
       "UPDATE_HEALTH_TIMEOUT",
       "start health:1.0.4",
       {"recovery_required", "UPDATE_INSTALL_FAILED"}},
      {"worker unit does not start: left applying",
       "recovery_required",
       "1100",
       {{"start-worker", "UPDATE_WORKER_UNAVAILABLE"}},
       "UPDATE_WORKER_UNAVAILABLE",
       "start start-worker",
       {"applying", "UPDATE_INSTALL_FAILED", true}},
      {"failed: not required",
       "failed",
       "0000",
       {},
       "UPDATE_RECOVERY_NOT_REQUIRED",
       "",
       {"failed", "UPDATE_INSTALL_FAILED"}},
      {"completed: not required",
       "completed",
       "1000",
       {},
       "UPDATE_RECOVERY_NOT_REQUIRED",
       "",
       {"completed", "UPDATE_INSTALL_FAILED", true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts with an earlier error, so the expected outcomes also show that recovery
    // keeps it, whatever it decides.
    store(c.phase, c.flags, "UPDATE_INSTALL_FAILED");
    RecordingSteps steps;
    steps.failures = c.failures;
    const auto result = run_recovery(journal_, steps);
    EXPECT_EQ(code_of(result), c.code ? c.code : "ok");
    EXPECT_EQ(joined(steps.calls), c.calls);
    EXPECT_EQ(outcome(), c.after);
    // Rows that end in "start-worker" but carry a code are left out, since no process id was
    // returned there. Otherwise 0 from the recorder must have replaced the 77 written by store.
    if (std::string(c.calls).ends_with("start-worker") && !c.code) {
      EXPECT_EQ(stored().worker_pid, 0u);
    }
  }

  // The worker lock is free again for the worker it started.
  EXPECT_TRUE(journal_.lock(kWorkerLock));

  store("recovery_required", "1000");
  {
    // The inner block frees the lock before the last run, which would otherwise stop at
    // UPDATE_IN_PROGRESS instead of reaching the missing journal.
    const auto held = journal_.lock(kWorkerLock);
    ASSERT_TRUE(held);
    RecordingSteps steps;
    const auto busy = run_recovery(journal_, steps);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().code, "UPDATE_IN_PROGRESS");
  }
  fs::remove(journal_.active_path());
  RecordingSteps steps;
  const auto none = run_recovery(journal_, steps);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, "UPDATE_TRANSACTION_UNKNOWN");
  EXPECT_TRUE(steps.calls.empty());
}

TEST(RestorePreviousVersion, ChecksTheBackupBeforeStoppingAUnit) {
  struct Case {
    const char* name;
    std::string previous;  // content of previous-version.json; "(none)" for no file
    int folder_mode;
    const char* code;  // nullptr: success
    const char* calls;
  };
  // The quoted version is 7 bytes, so 4089 spaces make exactly 4096, which is accepted, and 4090
  // make 4097, which is refused. With null there is no version to verify, so the units are not
  // started after the restore. A text that is no release version still passes here and is left to
  // the verify step.
  const Case cases[] = {
      {"a version", "\"1.0.4\"", 0700, nullptr, "stop restore-programs start verify:1.0.4"},
      {"null: units stay stopped", " null\n", 0700, nullptr, "stop restore-programs"},
      {"not a release version: checked by the proof", "\"v1.0.4\"", 0700, nullptr,
       "stop restore-programs start verify:v1.0.4"},
      {"a number", "104", 0700, "UPDATE_BACKUP_INVALID", ""},
      {"an object", "{\"version\":\"1.0.4\"}", 0700, "UPDATE_BACKUP_INVALID", ""},
      {"over 4096 bytes", "\"1.0.4\"" + std::string(4090, ' '), 0700, "UPDATE_BACKUP_INVALID", ""},
      {"exactly 4096 bytes", "\"1.0.4\"" + std::string(4089, ' '), 0700, nullptr,
       "stop restore-programs start verify:1.0.4"},
      {"no file", "(none)", 0700, "UPDATE_BACKUP_INVALID", ""},
      {"folder writable by its group", "\"1.0.4\"", 0770, "UPDATE_STORAGE_UNSAFE", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder backup;
    if (c.previous != "(none)") write_file(backup / "previous-version.json", c.previous);
    // The mode is set last, after the file is written. 0770 lets the group write, and that alone
    // makes the folder refused, although its content is valid.
    fs::permissions(backup.path(), static_cast<fs::perms>(c.folder_mode));
    RecordingSteps steps;
    const auto result = restore_previous_version("/usr/lib/korvel-ai-server", backup.path(), steps);
    EXPECT_EQ(code_of(result), c.code ? c.code : "ok");
    EXPECT_EQ(joined(steps.calls), c.calls);
  }

  TempFolder parent;
  // The link's target holds null, which is accepted as a regular file in the table above. The
  // refusal below is therefore due to the link and not to the content.
  write_file(parent / "real" / "previous-version.json", "null");
  fs::create_symlink(parent / "real" / "previous-version.json", parent / "previous-version.json");
  // The same mode as the accepted rows, so the check of the folder cannot be what fails.
  fs::permissions(parent.path(), static_cast<fs::perms>(0700));
  RecordingSteps steps;
  const auto linked = restore_previous_version("/usr/lib/korvel-ai-server", parent.path(), steps);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().code, "UPDATE_BACKUP_INVALID");
  // A missing folder has a code of its own, UPDATER_NOT_INSTALLED, whereas a folder without the
  // file gives UPDATE_BACKUP_INVALID.
  const auto missing =
      restore_previous_version("/usr/lib/korvel-ai-server", parent / "gone", steps);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "UPDATER_NOT_INSTALLED");
  EXPECT_TRUE(steps.calls.empty());
}

}  // namespace
}  // namespace korvel::updater

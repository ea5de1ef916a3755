// The broker's supervision check against the systemctl stand-in: which transactions get their
// worker unit started again (in progress, idle 5 s or more, unit not running) and which are
// left alone, and a journal that no longer reads ending the check with its code.
#include "ipc/broker.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "korvel/testing/files.hpp"

namespace korvel::updater {
namespace {

namespace fs = std::filesystem;
using korvel::testing::read_file;
using korvel::testing::TempFolder;
using korvel::testing::write_file;

// The tests pass this as the current time, so idle times are exact differences from it and no case
// depends on the real clock.
constexpr std::uint64_t kNow = 1'000'000;
const std::string kId = "5d1e4c3b-2a19-4f08-9e7d-6c5b4a392817";
// The transaction id is the instance part of the unit name. The same text names the marker file,
// is searched for in the log and picks the start that has to fail.
const std::string kUnit = "korvel-ai-update-worker@" + kId + ".service";

class Supervision : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(fs::path(KORVEL_STANDINS_DIR) / "systemctl", tools_ / "systemctl.sh");
    // The wrapper passes its arguments on unchanged through "$@", and exec makes the script's exit
    // status its own.
    write_file(tools_ / "systemctl",
               "#!/bin/sh\nexec /bin/sh " + (tools_ / "systemctl.sh").string() + " \"$@\"\n");
    fs::permissions(tools_ / "systemctl", static_cast<fs::perms>(0755));
    fs::create_directories(tools_ / "units");
  }

  // The pid 4321 is not zero, so a check that clears it can be told from one that leaves it.
  Transaction in(std::string phase, std::uint64_t updated_at) const {
    Transaction t;
    t.id = kId;
    t.previous_version = "1.0.4";
    t.version = "1.0.5";
    t.channel = "stable";
    t.phase = std::move(phase);
    t.created_at = 1;
    t.updated_at = updated_at;
    t.health_timeout_seconds = 60;
    t.worker_pid = 4321;
    return t;
  }

  // Runs one check on `transaction` with its unit running or not: whether it started the
  // worker unit.
  bool restarts(const Transaction& transaction, bool unit_running, std::uint64_t now = kNow) {
    EXPECT_TRUE(journal_.write_active_transaction(transaction));
    // The log of an earlier case would otherwise count as a start in this one. Removing a file
    // that is not there is no error.
    fs::remove(tools_ / "systemctl.log");
    if (unit_running) {
      write_file(tools_ / "units" / (kUnit + ".active"), "");
    } else {
      fs::remove(tools_ / "units" / (kUnit + ".active"));
    }
    EXPECT_TRUE(supervise_transaction(journal_, system_, now));
    // The log may be missing when no start was asked for, so its existence is tested before it is
    // read.
    const bool started =
        fs::exists(tools_ / "systemctl.log") &&
        read_file(tools_ / "systemctl.log").find("start --no-block " + kUnit) != std::string::npos;
    const auto after = journal_.read_active_transaction();
    EXPECT_TRUE(after && *after);
    if (after && *after) {
      // A successful start must leave pid 0 in the journal, and a check that starts nothing must
      // leave 4321 as written.
      EXPECT_EQ((*after)->worker_pid, started ? 0u : 4321u);
    }
    return started;
  }

  TempFolder tools_;
  TempFolder state_;
  // Members are built in the order of declaration, so both folders must stay above the journal and
  // the system that take their paths.
  Journal journal_{state_.path()};
  ControlSystem system_{tools_ / "systemctl", state_.path()};
};

TEST_F(Supervision, RestartsOnlyAnIdleTransactionInProgressWithoutItsWorker) {
  struct Case {
    const char* name;
    const char* phase;
    std::uint64_t updated_at;
    bool unit_running;
    bool restarted;
  };
  // The first two rows fix the limit: 999,996 is 4 s before kNow and too recent, 999,995 is 5 s
  // and enough. An unsigned subtraction for the future row would wrap to a huge idle time. The
  // rows idle for 600 s without a restart show that the phase or the running unit decides there.
  const Case cases[] = {
      {"4 s idle", "restarting", kNow - 4, false, false},
      {"5 s idle", "restarting", kNow - 5, false, true},
      {"applying, long idle", "applying", kNow - 600, false, true},
      {"recovering, its worker running", "recovering", kNow - 600, true, false},
      {"changed in the future", "applying", kNow + 100, false, false},
      {"staging under way", "downloading", kNow - 600, false, false},
      {"waiting for apply", "ready", kNow - 600, false, false},
      {"ended", "completed", kNow - 600, false, false},
      {"needs recovery", "recovery_required", kNow - 600, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(restarts(in(c.phase, c.updated_at), c.unit_running), c.restarted) << c.name;
  }
  // A clock before the epoch says nothing about idle time.
  EXPECT_FALSE(restarts(in("applying", 0), false, 0));
}

TEST_F(Supervision, NoTransactionIsNothingAndABrokenJournalEndsTheCheck) {
  EXPECT_TRUE(supervise_transaction(journal_, system_, kNow));
  write_file(journal_.active_path(), "{\"id\":");
  const auto checked = supervise_transaction(journal_, system_, kNow);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().code, "UPDATE_JOURNAL_INVALID");
  // Nothing removes the log in this test, so its absence covers both checks.
  EXPECT_FALSE(fs::exists(tools_ / "systemctl.log"));
}

TEST_F(Supervision, AFailedStartEndsTheCheckWithItsCode) {
  write_file(tools_ / "systemctl.fail", "start " + kUnit + "\n");
  // With 60 s idle and no marker for a running unit, the check gets as far as the start.
  ASSERT_TRUE(journal_.write_active_transaction(in("applying", kNow - 60)));
  const auto checked = supervise_transaction(journal_, system_, kNow);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().code, "UPDATE_WORKER_UNAVAILABLE");
  // The failed start must leave the stored pid untouched.
  EXPECT_EQ(journal_.read_active_transaction().value()->worker_pid, 4321u);
}

}  // namespace
}  // namespace korvel::updater

// The operations registry and the recording of installed components, on a real data
// directory with a manual clock: conflicts, the size limit and its pruning, progress,
// the outcome rules, the file writes and what happens when they fail.
#include "korvel/server/core_state/operations.hpp"
#include "korvel/server/component_storage/installed_components.hpp"
#include "korvel/server/state/app_state.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "korvel/base/clock.hpp"
#include "korvel/core/settings.hpp"
#include "korvel/server/core_state/operations_file.hpp"
#include "korvel/testing/files.hpp"

namespace korvel::server::state {
namespace {

namespace fs = std::filesystem;
using korvel::testing::read_file;
using korvel::testing::TempFolder;
using korvel::testing::write_file;

// Seconds since the Unix epoch, the unit of `created_at`. The manual clock stands at this value,
// so creation times can be compared exactly.
constexpr std::uint64_t start_time = 1'700'000'000;
constexpr std::uint64_t day = 86400;

// A running operation as start_operation makes it at the start time.
core_state::Operation running(std::string id, core_state::OperationKind kind, std::string target,
                              std::uint64_t total) {
  // Members not set here keep their defaults, so comparing a started operation with this value
  // also checks that it has no bytes, no error, no result and no cancel flag.
  core_state::Operation made;
  made.id = std::move(id);
  made.kind = kind;
  made.target = std::move(target);
  made.status = core_state::OperationStatus::running;
  made.phase = "preparing";
  made.total = total;
  made.created_at = start_time;
  return made;
}

// Joins code and HTTP status, as in "OPERATION_LIMIT 429", so that one comparison covers both.
std::string error_text(const base::Error& error) {
  return error.code + " " + std::to_string(error.status);
}

// The value of a success is dropped; tests that need the new id keep the result itself.
template <class T>
std::string outcome_text(const base::Result<T>& result) {
  return result ? "ok" : error_text(result.error());
}

// Runs the registry functions on a state built by hand, without router or loading. Tests look at
// two places, the records in memory and the files under `data_`, because several rules let the two
// differ.
class OperationsTest : public ::testing::Test {
 protected:
  OperationsTest()
      : clock_(std::chrono::system_clock::time_point(std::chrono::seconds(start_time))),
        state_(make_state()) {
    // Runs after `state_` has been built: `make_state` uses the path, but the directory need not
    // exist until something is written.
    fs::create_directory(data_);
  }

  // Builds a state with an empty registry and default settings. Table tests assign a new one to
  // `state_` for each row; this resets memory but leaves files from earlier rows in `data_`.
  AppState make_state() {
    component_storage::Layout layout;
    layout.revision = 1;
    layout.root = (folder_ / "components").string();
    auto storage = std::make_shared<component_storage::StorageRecord>(data_, std::move(layout));
    auto parts = std::make_shared<SharedParts>(std::move(storage), core_state::CoreState{}, jobs::JobTable{}, clock_,
                                               std::set<std::string>{}, false);
    return AppState(std::move(parts));
  }

  // Returns a copy, so the lock is released before the caller compares. An unknown id makes `at`
  // throw.
  core_state::Operation operation(const std::string& id) {
    return state_->records.lock()->operations.at(id);
  }

  // What operations.json holds now; an unreadable or missing file fails the test.
  core_state::Operations stored_operations() {
    // Two layers: an error means that the file could not be read, an empty optional that there is
    // none.
    auto loaded = core_state::read_operations(data_);
    // ASSERT macros return without a value and cannot be used in this function, so the failure is
    // recorded and an empty map is returned.
    EXPECT_TRUE(loaded && *loaded) << (loaded ? "no file" : error_text(loaded.error()));
    return loaded && *loaded ? **loaded : core_state::Operations{};
  }

  // The data directory turns into a plain file, so nothing can be written inside it.
  void break_data_directory() {
    // Everything written so far is deleted too, including an earlier operations.json.
    fs::remove_all(data_);
    write_file(data_, "in the way");
  }
  // Brings back an empty directory, not the files that were in it; the records in memory are
  // unaffected.
  void restore_data_directory() {
    fs::remove(data_);
    fs::create_directory(data_);
  }

  // Fills the registry with `count` finished operations made an hour ago.
  void fill_registry(std::size_t count) {
    auto records = state_->records.lock();
    for (std::size_t i = 0; i < count; ++i) {
      core_state::Operation old;
      // Each filler has its own id and target and is finished, so none can conflict with a new
      // start. At 3600 seconds old they are well short of the day that pruning requires, so a full
      // registry stays full unless a test ages one.
      old.id = "filler-" + std::to_string(i);
      old.kind = core_state::OperationKind::install;
      old.target = old.id;
      old.status = core_state::OperationStatus::completed;
      old.phase = "completed";
      old.created_at = start_time - 3600;
      records->operations.emplace(old.id, old);
    }
  }

  // The declaration order matters: `data_` is derived from `folder_`, and `make_state()` uses the
  // folder, the path and the clock, so `state_` must be initialized last.
  TempFolder folder_;
  fs::path data_ = folder_ / "data";
  base::ManualClock clock_;
  AppState state_;
};

TEST_F(OperationsTest, StartRegistersARunningOperationAndWritesTheFile) {
  const auto id = core_state::start_operation(state_->records, core_state::OperationKind::install,
                                              "model-a", 5000);
  ASSERT_TRUE(id) << error_text(id.error());
  // 36 characters is the length of a hyphenated UUID.
  EXPECT_EQ(id->size(), 36u);
  const core_state::Operation expected =
      running(*id, core_state::OperationKind::install, "model-a", 5000);
  EXPECT_EQ(operation(*id), expected);
  // The file already matches memory when the start returns, with the new operation as its single
  // entry.
  EXPECT_EQ(stored_operations(), (core_state::Operations{{*id, expected}}));
}

// The conflict key is the pair of kind and target. Changing either one is enough to start, and a
// finished operation no longer counts.
TEST_F(OperationsTest, SameKindAndTargetConflictsOnlyWhileUnfinished) {
  const auto first = core_state::start_operation(
      state_->records, core_state::OperationKind::storage, "components", 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(outcome_text(core_state::start_operation(
                state_->records, core_state::OperationKind::storage, "components", 0)),
            "OPERATION_IN_PROGRESS 409");
  // Exact byte comparison of kind and target.
  EXPECT_EQ(outcome_text(core_state::start_operation(
                state_->records, core_state::OperationKind::storage, "Components", 0)),
            "ok");
  EXPECT_EQ(outcome_text(core_state::start_operation(
                state_->records, core_state::OperationKind::install, "components", 0)),
            "ok");

  // Ending in failure frees the pair as well. The other two operations started above are still
  // running and do not stand in the way, since their target or kind differs.
  core_state::finish_operation(state_->records, *first, base::fail("STORAGE_UNAVAILABLE", 500));
  EXPECT_EQ(operation(*first).status, core_state::OperationStatus::failed);
  EXPECT_EQ(outcome_text(core_state::start_operation(
                state_->records, core_state::OperationKind::storage, "components", 0)),
            "ok");
}

// The registry holds at most 1000 operations. Being finished does not make room by itself: the
// fillers are an hour old, so the start is refused.
TEST_F(OperationsTest, ThousandYoungOperationsRefuseANewStart) {
  fill_registry(1000);
  EXPECT_EQ(outcome_text(core_state::start_operation(
                state_->records, core_state::OperationKind::install, "model-a", 0)),
            "OPERATION_LIMIT 429");
  // A refused start leaves no trace, neither an entry in memory nor a file.
  EXPECT_EQ(state_->records.lock()->operations.size(), 1000u);
  // `read_file` answers "(no file)" for a missing file, so this checks that nothing was written.
  EXPECT_EQ(read_file(data_ / "operations.json"), "(no file)");
}

// One entry of a full registry is given a status and an age; only a finished one a day old
// makes room.
TEST_F(OperationsTest, PruningDropsOnlyFinishedOperationsADayOld) {
  struct Case {
    std::string status;
    std::int64_t age;
    bool pruned;
  };
  // The limit is inclusive: an age of 86400 seconds is pruned and 86399 is not. Running entries
  // stay at whatever age. In the last row the creation time lies five days ahead of the clock,
  // where an unsigned `now - created_at` would wrap to a huge age; the entry must be kept.
  const std::vector<Case> cases = {
      {"completed", 2 * day, true},
      {"failed", 2 * day, true},
      {"cancelled", 2 * day, true},
      {"completed", day, true},
      {"completed", day - 1, false},
      {"running", 2 * day, false},
      {"completed", -5 * static_cast<std::int64_t>(day), false},  // made "in the future"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status + " aged " + std::to_string(c.age));
    state_ = make_state();
    fill_registry(1000);
    {
      // The inner block releases the lock before `start_operation`, which needs the records
      // itself.
      auto records = state_->records.lock();
      core_state::Operation& old = records->operations.at("filler-0");
      old.status = base::json::OpenEnum<core_state::OperationStatus>::from_text(c.status);
      // Computed in signed numbers so that a negative age works: 1,700,000,000 + 432,000 gives
      // 1,700,432,000.
      old.created_at = static_cast<std::uint64_t>(static_cast<std::int64_t>(start_time) - c.age);
    }
    const auto started = core_state::start_operation(
        state_->records, core_state::OperationKind::install, "model-a", 0);
    auto records = state_->records.lock();
    // Checked for both outcomes: a refused start must leave the entry in place as well.
    EXPECT_EQ(records->operations.contains("filler-0"), !c.pruned);
    if (c.pruned) {
      ASSERT_TRUE(started) << error_text(started.error());
      // One entry dropped and one added keeps the size at 1000, so no other filler was removed.
      EXPECT_EQ(records->operations.size(), 1000u);
      EXPECT_TRUE(records->operations.contains(*started));
    } else {
      EXPECT_EQ(outcome_text(started), "OPERATION_LIMIT 429");
      EXPECT_EQ(records->operations.size(), 1000u);
    }
  }
}

// The operation is in memory before the file is written. When the write fails, the entry is kept
// but marked failed, so the caller gets the error and the same kind and target can be started
// again.
TEST_F(OperationsTest, StartThatCannotWriteLeavesAFailedEntryThatBlocksNothing) {
  break_data_directory();
  EXPECT_EQ(outcome_text(core_state::start_operation(
                state_->records, core_state::OperationKind::update, "server", 10)),
            "STORAGE_UNAVAILABLE 500");
  {
    auto records = state_->records.lock();
    // Must stop the test if the registry is empty, because `begin()` is dereferenced next.
    ASSERT_EQ(records->operations.size(), 1u);
    const core_state::Operation& kept = records->operations.begin()->second;
    EXPECT_EQ(kept.kind, core_state::OperationKind::update);
    EXPECT_EQ(kept.status, core_state::OperationStatus::failed);
    EXPECT_EQ(kept.error, "STORAGE_UNAVAILABLE");
  }
  restore_data_directory();
  const auto again =
      core_state::start_operation(state_->records, core_state::OperationKind::update, "server", 10);
  ASSERT_TRUE(again) << error_text(again.error());
  // The whole registry is written each time, so the failed entry that missed the first write
  // reaches the file together with the new one.
  EXPECT_EQ(stored_operations().size(), 2u);
}

// `bytes` is the phase base plus the reported amount, capped at the total: 500 + 200 gives 700,
// and 500 + 600 is cut to 1000. Without a base the count starts at 0. A sum beyond 64 bits counts
// as the largest value: max - 1 plus 5 would wrap to 3.
TEST_F(OperationsTest, ProgressStartsFromThePhaseBaseAndStopsAtTheTotal) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t total;
    std::optional<std::uint64_t> base;
    std::uint64_t done;
    std::uint64_t bytes;
  };
  const std::vector<Case> cases = {
      {1000, std::nullopt, 300, 300}, {1000, std::nullopt, 5000, 1000}, {1000, 500, 200, 700},
      {1000, 500, 600, 1000},         {max, max - 1, 5, max},  // the sum overflows: counted as the
                                                               // largest value
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("total " + std::to_string(c.total) + " done " + std::to_string(c.done));
    state_ = make_state();
    const auto id = core_state::start_operation(state_->records, core_state::OperationKind::install,
                                                "model-a", c.total);
    ASSERT_TRUE(id);
    // The start has written the file; this copy lets the end of the loop show that no later
    // progress call wrote it again.
    const std::string file_before = read_file(data_ / "operations.json");
    if (c.base) {
      // Moves phase and bytes away from their starting values first, so the checks below show that
      // `set_operation_preparing` really resets both: the phase goes back and the 1 byte is
      // replaced by the base.
      ASSERT_TRUE(core_state::update_operation_progress(state_->records, *id, "downloading", 1));
      ASSERT_TRUE(core_state::set_operation_preparing(state_->records, *id, *c.base));
      EXPECT_EQ(operation(*id).phase, "preparing");
      EXPECT_EQ(operation(*id).bytes, *c.base);
    }
    ASSERT_TRUE(core_state::update_operation_progress(state_->records, *id, "verifying", c.done));
    EXPECT_EQ(operation(*id).phase, "verifying");
    EXPECT_EQ(operation(*id).bytes, c.bytes);
    EXPECT_EQ(read_file(data_ / "operations.json"), file_before) << "progress stays in memory";
  }
}

// Both progress calls refuse an unknown id with 400 and a cancelled operation with 409, so work
// that reports its progress learns of a cancellation from the answer.
TEST_F(OperationsTest, ProgressCallsRefuseUnknownAndCancelledOperations) {
  const auto id = core_state::start_operation(state_->records, core_state::OperationKind::install,
                                              "model-a", 1000);
  ASSERT_TRUE(id);
  ASSERT_TRUE(core_state::update_operation_progress(state_->records, *id, "downloading", 100));
  // Only the flag is set, the same change a cancel request makes; the status is still running and
  // yet progress is refused.
  state_->records.lock()->operations.at(*id).cancelled = true;
  const core_state::Operation before = operation(*id);

  EXPECT_EQ(outcome_text(core_state::set_operation_preparing(state_->records, "no-such-id", 5)),
            "UNKNOWN_OPERATION 400");
  EXPECT_EQ(
      outcome_text(core_state::update_operation_progress(state_->records, "no-such-id", "x", 5)),
      "UNKNOWN_OPERATION 400");
  EXPECT_EQ(outcome_text(core_state::set_operation_preparing(state_->records, *id, 5)),
            "OPERATION_CANCELLED 409");
  EXPECT_EQ(outcome_text(core_state::update_operation_progress(state_->records, *id, "x", 5)),
            "OPERATION_CANCELLED 409");
  // Refused calls must change nothing: the phase stays "downloading" and not "x", and the bytes
  // stay at 100.
  EXPECT_EQ(operation(*id), before);
}

// Every operation is at 100 of 1000 bytes in phase "downloading" when it finishes.
TEST_F(OperationsTest, FinishAppliesTheOutcomeRules) {
  const base::json::JsonValue result = {{"model", "model-a"}};
  struct Case {
    std::string kind;
    bool cancelled;
    bool with_result;
    std::string status;
    std::string phase;
    std::uint64_t bytes;
    std::optional<std::string> error;
  };
  // A result completes an install even after a cancel request, but for a calibration the cancel
  // flag wins and the result is dropped. A cancelled install keeps the error it ended with, while
  // a cancelled calibration gets OPERATION_CANCELLED in its place. Completion moves the phase to
  // "completed" and the bytes from 100 to the total of 1000; other endings leave both where they
  // were.
  const std::vector<Case> cases = {
      {"install", false, true, "completed", "completed", 1000, std::nullopt},
      {"install", true, true, "completed", "completed", 1000, std::nullopt},
      {"install", false, false, "failed", "downloading", 100, "DOWNLOAD_FAILED"},
      {"install", true, false, "cancelled", "downloading", 100, "DOWNLOAD_FAILED"},
      {"calibration", false, true, "completed", "completed", 1000, std::nullopt},
      {"calibration", true, true, "cancelled", "downloading", 100, "OPERATION_CANCELLED"},
      {"calibration", true, false, "cancelled", "downloading", 100, "OPERATION_CANCELLED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + (c.cancelled ? " cancelled" : "") +
                 (c.with_result ? " result" : " error"));
    state_ = make_state();
    // `known()` holds a value only for a listed kind, so the kinds in the table must be real names
    // before they are dereferenced here.
    const auto id = core_state::start_operation(
        state_->records,
        *base::json::OpenEnum<core_state::OperationKind>::from_text(c.kind).known(), "target",
        1000);
    ASSERT_TRUE(id);
    ASSERT_TRUE(core_state::update_operation_progress(state_->records, *id, "downloading", 100));
    // Has to follow the progress call above, which would be refused once the flag is set.
    state_->records.lock()->operations.at(*id).cancelled = c.cancelled;

    core_state::finish_operation(state_->records, *id,
                                 c.with_result ? base::Result<base::json::JsonValue>(result)
                                               : base::fail("DOWNLOAD_FAILED", 502));
    const core_state::Operation finished = operation(*id);
    EXPECT_EQ(finished.status.text(), c.status);
    EXPECT_EQ(finished.phase, c.phase);
    EXPECT_EQ(finished.bytes, c.bytes);
    EXPECT_EQ(finished.error, c.error);
    // For a cancelled calibration a result was passed in, yet none may remain in the record.
    const bool result_kept = c.with_result && c.status == "completed";
    EXPECT_EQ(finished.result, result_kept ? std::optional(result) : std::nullopt);

    // A loaded record has 0 for `bytes_base`, so the expected copy needs the same value before the
    // two are compared.
    core_state::Operation on_disk = finished;
    on_disk.bytes_base = 0;  // memory only
    EXPECT_EQ(stored_operations(), (core_state::Operations{{*id, on_disk}}));
  }
}

// Finishing is not refused for an operation that is already completed: the later result takes the
// place of the first and is not merged with it.
TEST_F(OperationsTest, FinishWithAResultReplacesAnEarlierOne) {
  const auto id = core_state::start_operation(state_->records, core_state::OperationKind::tls,
                                              "certificate", 0);
  ASSERT_TRUE(id);
  core_state::finish_operation(state_->records, *id, base::json::JsonValue{{"first", true}});
  core_state::finish_operation(state_->records, *id, base::json::JsonValue{{"second", true}});
  EXPECT_EQ(operation(*id).result, (base::json::JsonValue{{"second", true}}));
}

// An id that is not in the registry raises no error. The file is still written, with the registry
// as it stands.
TEST_F(OperationsTest, FinishOfAnUnknownIdChangesNothingButWritesTheFile) {
  const core_state::Operation kept = running("kept", core_state::OperationKind::install, "m", 0);
  // Inserted directly, which writes nothing, so the file checked below can come only from
  // `finish_operation`.
  state_->records.lock()->operations.emplace(kept.id, kept);
  core_state::finish_operation(state_->records, "no-such-id", base::json::JsonValue{{"x", 1}});
  EXPECT_EQ(operation("kept"), kept);
  EXPECT_EQ(stored_operations(), (core_state::Operations{{"kept", kept}}));
}

// `finish_operation` hands no result to its caller, so a failed write shows up as one line on
// standard error. The outcome in memory is not taken back.
TEST_F(OperationsTest, FinishThatCannotWriteReportsOnStandardErrorAndKeepsMemory) {
  const auto id = core_state::start_operation(state_->records, core_state::OperationKind::install,
                                              "model-a", 10);
  ASSERT_TRUE(id);
  break_data_directory();
  ::testing::internal::CaptureStderr();
  core_state::finish_operation(state_->records, *id, base::json::JsonValue{{"done", true}});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "OPERATION_PERSIST_FAILED\n");
  // Memory now says completed although no file records it.
  EXPECT_EQ(operation(*id).status, core_state::OperationStatus::completed);
}

// `name` is copied from `made.id` because the parameter `id` has already been moved from.
catalog::Offer offer(std::string id, std::string kind) {
  catalog::Offer made;
  made.id = std::move(id);
  made.kind = catalog::Kind::from_text(kind);
  made.name = made.id;
  return made;
}

// The first model to be installed becomes the default and raises the settings revision by one,
// from 7 to 8, and settings.json is written. Engines are recorded without touching the settings.
TEST_F(OperationsTest, FirstInstalledModelBecomesTheDefault) {
  state_->records.lock()->settings.revision = 7;
  ASSERT_TRUE(component_storage::register_installed_component(state_->records,
                                                              offer("engine-a", "engine")));
  EXPECT_EQ(read_file(data_ / "settings.json"), "(no file)") << "an engine is no model";

  const catalog::Offer model = offer("model-a", "model");
  ASSERT_TRUE(component_storage::register_installed_component(state_->records, model));
  {
    // Scoped so that the lock is gone before the next registration.
    auto records = state_->records.lock();
    EXPECT_EQ(records->installed.back(), model);
    EXPECT_EQ(records->settings.default_model, "model-a");
    EXPECT_EQ(records->settings.revision, 8u);
    const auto stored = core::parse_settings_json(read_file(data_ / "settings.json"));
    ASSERT_TRUE(stored);
    // File and memory must agree on the whole settings value, not just on the default.
    EXPECT_EQ(*stored, records->settings);
  }

  // A default already chosen stays; the file is not written again.
  fs::remove(data_ / "settings.json");
  // With the file deleted just before, any new write of the settings would be visible at the end
  // of the test.
  ASSERT_TRUE(
      component_storage::register_installed_component(state_->records, offer("model-b", "model")));
  auto records = state_->records.lock();
  // The engine and both models; offers are recorded whether or not they change the default.
  EXPECT_EQ(records->installed.size(), 3u);
  EXPECT_EQ(records->settings.default_model, "model-a");
  EXPECT_EQ(records->settings.revision, 8u);
  EXPECT_EQ(read_file(data_ / "settings.json"), "(no file)");
}

// A default is picked when the first model arrives, not whenever none is set. Here another model
// is already recorded, so the settings, including the revision, stay as they were.
TEST_F(OperationsTest, SecondModelWithoutADefaultChoosesNone) {
  state_->records.lock()->installed.push_back(offer("model-a", "model"));
  ASSERT_TRUE(
      component_storage::register_installed_component(state_->records, offer("model-b", "model")));
  auto records = state_->records.lock();
  EXPECT_EQ(records->installed.size(), 2u);
  EXPECT_EQ(records->settings, core::Settings{});
  EXPECT_EQ(read_file(data_ / "settings.json"), "(no file)");
}

// The offer is recorded before the settings are written and stays recorded when that write fails.
// The settings in memory keep their old value, so they do not name a default that was not stored.
TEST_F(OperationsTest, DefaultModelWriteFailureKeepsSettingsAndTheOffer) {
  break_data_directory();
  EXPECT_EQ(outcome_text(component_storage::register_installed_component(
                state_->records, offer("model-a", "model"))),
            "STORAGE_UNAVAILABLE 500");
  auto records = state_->records.lock();
  EXPECT_EQ(records->settings, core::Settings{});
  // Stops the test before the index below could go past the end.
  ASSERT_EQ(records->installed.size(), 1u);
  EXPECT_EQ(records->installed[0].id, "model-a");
}

TEST_F(OperationsTest, RecordingAComponentWakesTheInstalledWaiter) {
  boost::asio::io_context io;
  bool woken = false;
  // The coroutine uses the captures through the lambda object, so the lambda must be a named local
  // that outlives it; a temporary would be gone after the first suspension.
  auto waiter = [&]() -> boost::asio::awaitable<void> {
    co_await state_->records.installed_signal().wait();
    woken = true;
  };
  boost::asio::co_spawn(io, waiter(), boost::asio::detached);
  // `poll()` runs what is ready and returns without blocking. This first call brings the waiter to
  // its wait, so the signal cannot be given before anyone listens, and the check below shows that
  // it is really suspended.
  io.poll();
  ASSERT_FALSE(woken);
  ASSERT_TRUE(component_storage::register_installed_component(state_->records,
                                                              offer("engine-a", "engine")));
  // The waiter continues on `io`, so its handlers have to be run once more before the flag is
  // read.
  io.poll();
  EXPECT_TRUE(woken);
}

}  // namespace
}  // namespace korvel::server::state

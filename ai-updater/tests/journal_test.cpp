// The journal in a temporary state directory: the transitions with their conditions, the lock
// against another holder, tampered records, a writer killed at any moment, the cache
// clean-up, the cached release's proof and the one-shot modes.
#include "service/journal.hpp"

#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "korvel/base/crypto/base64.hpp"
#include "korvel/base/uuid.hpp"
#include "korvel/testing/files.hpp"
#include "korvel/testing/run_program.hpp"
#include "release_service.hpp"

namespace korvel::updater {
namespace {

namespace fs = std::filesystem;
using korvel::testing::Child;
using korvel::testing::read_file;
using korvel::testing::run_program;
using korvel::testing::TempFolder;
using korvel::testing::write_file;

// Folds a result into one string, the empty one for success, so a single EXPECT_EQ covers both
// outcomes and a mismatch prints the error code. That is why the tables below write "" where a
// step has to succeed.
template <class T>
std::string code_of(const base::Result<T>& result) {
  return result ? "" : result.error().code;
}

// The starting record of most tests. Its timestamps are 1, far in the past, so a transition that
// forgets to refresh `updated_at` stands out. `bytes` keeps its default, which serializes as 0,
// and the tampering test searches for exactly that text.
Transaction downloading(std::string id = base::new_uuid_text()) {
  Transaction t;
  t.id = std::move(id);
  t.previous_version = "1.0.4";
  t.version = "1.0.5";
  t.channel = "stable";
  t.phase = "downloading";
  t.total = 100;
  t.created_at = 1;
  t.updated_at = 1;
  t.health_timeout_seconds = 120;
  return t;
}

// Gives each test its own state directory. `folder` has to stay declared before `journal`: members
// are built in that order, and the journal takes its path from the folder.
class JournalTest : public ::testing::Test {
 protected:
  // A failed ASSERT in here ends only this helper, not the calling test, which runs on with
  // whatever record was there before.
  void store(const Transaction& t) { ASSERT_TRUE(journal.write_active_transaction(t)); }
  // Reads the raw file instead of a parsed record, so comparisons also catch a rewrite that would
  // parse to the same values.
  std::string active() const { return read_file(journal.active_path()); }

  TempFolder folder;
  Journal journal{folder.path()};
};

// Each row shapes a fresh record with `before`, runs one transition on it and compares the result,
// and the stored bytes, with that record changed by `after`. A new transition needs a row for its
// success and one for each refusal.
TEST_F(JournalTest, TransitionsAndTheirConditions) {
  using Step = std::function<base::Result<Transaction>(const Journal&, std::string_view)>;
  // An empty `code` means the step succeeds. With any other code the loop skips `after`, so
  // refused rows pass `none` there.
  struct Case {
    std::string name;
    std::function<void(Transaction&)> before;
    Step step;
    std::string code;
    std::function<void(Transaction&)> after;  // the expected change of the stored record
  };
  // Makes a function that sets the phase, used both to prepare a record and to state the expected
  // change. The inner lambda copies `p`, since the parameter is gone by the time the row runs.
  const auto phase = [](std::string p) { return [p](Transaction& t) { t.phase = p; }; };
  const auto none = [](Transaction&) {};
  Release release;
  // Differs from the record's total of 100, so the progress row shows that the total is taken from
  // the release: 10 of 100 becomes 10 of 4096.
  release.size = 4096;
  const std::vector<Case> cases = {
      {"ready", none, [](auto& j, auto id) { return j.mark_transaction_ready(id, 77); }, "",
       [](Transaction& t) {
         // The size passed in replaces both counters, so a finished download reads 77 of 77
         // although the record began with a total of 100.
         t.phase = "ready";
         t.bytes = t.total = 77;
       }},
      {"ready after cancel", phase("cancelled"),
       [](auto& j, auto id) { return j.mark_transaction_ready(id, 77); }, "UPDATE_CANCELLED", none},
      {"progress", none,
       [&](auto& j, auto id) { return j.record_download_progress(id, 10, release); }, "",
       [](Transaction& t) {
         t.bytes = 10;
         t.total = 4096;
       }},
      {"progress after cancel", phase("cancelled"),
       [&](auto& j, auto id) { return j.record_download_progress(id, 10, release); },
       "UPDATE_CANCELLED", none},
      {"stage failed", none, [](auto& j, auto id) { return j.mark_stage_failed(id, "X_CODE"); }, "",
       [](Transaction& t) {
         // The same call on a cancelled record, two rows further down, succeeds but leaves the
         // phase and error alone. Cancellation wins over a late failure there, while
         // `mark_transaction_ready` and `record_download_progress` answer UPDATE_CANCELLED.
         t.phase = "failed";
         t.error = "X_CODE";
       }},
      {"stage failed after cancel keeps it", phase("cancelled"),
       [](auto& j, auto id) { return j.mark_stage_failed(id, "X_CODE"); }, "", none},
      {"download interrupted", none,
       [](auto& j, auto id) { return j.mark_download_interrupted(id); }, "",
       [](Transaction& t) {
         t.phase = "failed";
         t.error = "UPDATE_DOWNLOAD_INTERRUPTED";
       }},
      {"cancel ready", phase("ready"), [](auto& j, auto id) { return j.cancel_transaction(id); },
       "", phase("cancelled")},
      {"cancel applying", phase("applying"),
       [](auto& j, auto id) { return j.cancel_transaction(id); }, "UPDATE_CANNOT_CANCEL", none},
      {"apply downloading", none, [](auto& j, auto id) { return j.begin_apply(id); },
       "UPDATE_NOT_READY", none},
      {"apply ready", phase("ready"), [](auto& j, auto id) { return j.begin_apply(id); }, "",
       phase("applying")},
      {"worker pid", none, [](auto& j, auto id) { return j.record_worker_pid(id, 4242); }, "",
       [](Transaction& t) { t.worker_pid = 4242; }},
      {"failed from anywhere", phase("applying"),
       [](auto& j, auto id) { return j.mark_transaction_failed(id, "Y_CODE"); }, "",
       [](Transaction& t) {
         // Unlike `mark_stage_failed`, this one is run from "applying", where the install may
         // already be under way.
         t.phase = "failed";
         t.error = "Y_CODE";
       }},
      {"set phase", phase("applying"),
       [](auto& j, auto id) { return j.set_transaction_phase(id, "restarting"); }, "",
       phase("restarting")},
      {"install started", none, [](auto& j, auto id) { return j.mark_install_started(id); }, "",
       [](Transaction& t) { t.install_started = true; }},
      {"error cleared", [](Transaction& t) { t.error = "OLD"; },
       [](auto& j, auto id) { return j.record_transaction_error(id, std::nullopt); }, "",
       [](Transaction& t) { t.error.reset(); }},
      {"recovery required", none,
       [](auto& j, auto id) { return j.mark_recovery_required(id, "Z_CODE"); }, "",
       [](Transaction& t) {
         t.phase = "recovery_required";
         t.error = "Z_CODE";
       }},
      {"rollback", none, [](auto& j, auto id) { return j.begin_rollback(id); }, "",
       [](Transaction& t) {
         // The flag is what makes a rollback a single attempt: the next row starts with it set and
         // is refused with UPDATE_RECOVERY_ALREADY_ATTEMPTED.
         t.rollback_attempted = true;
         t.phase = "recovering";
       }},
      {"second rollback", [](Transaction& t) { t.rollback_attempted = true; },
       [](auto& j, auto id) { return j.begin_rollback(id); }, "UPDATE_RECOVERY_ALREADY_ATTEMPTED",
       none},
      {"rollback installed", none, [](auto& j, auto id) { return j.mark_rollback_installed(id); },
       "", [](Transaction& t) { t.rollback_installed = true; }},
      {"rollback restored", none, [](auto& j, auto id) { return j.mark_rollback_restored(id); }, "",
       [](Transaction& t) { t.rollback_restored = true; }},
      {"reopen",
       [](Transaction& t) {
         // All three rollback flags start as true, so the row proves that reopening clears each of
         // them. With `rollback_attempted` left set, a following `begin_rollback` would be
         // refused.
         t.phase = "recovery_required";
         t.rollback_attempted = t.rollback_installed = t.rollback_restored = true;
       },
       [](auto& j, auto id) { return j.reopen_for_rollback(id); }, "",
       [](Transaction& t) {
         // `install_started` was false before and has to become true, so reopening does more than
         // reset the rollback: the record again describes an install in progress.
         t.phase = "applying";
         t.install_started = true;
         t.rollback_attempted = t.rollback_installed = t.rollback_restored = false;
       }},
  };
  // The rows share one journal. Storing a new record with a new id replaces the last one, so no
  // row depends on what an earlier row left behind.
  for (const Case& c : cases) {
    Transaction stored = downloading();
    c.before(stored);
    store(stored);
    const std::string before = active();
    const auto changed = c.step(journal, stored.id);
    EXPECT_EQ(code_of(changed), c.code) << c.name;
    if (!c.code.empty()) {
      // A refusal must not even refresh `updated_at`, hence the comparison of whole file contents.
      EXPECT_EQ(active(), before) << c.name << ": nothing written";
      continue;
    }
    // Starting from the stored record means that a field which `after` does not mention must come
    // through unchanged.
    Transaction expected = stored;
    c.after(expected);
    ASSERT_TRUE(changed) << c.name;
    // The stored value was 1, so this fails unless the step set the current time. Five seconds are
    // allowed for a slow run or a clock that shifts slightly.
    EXPECT_GE(changed->updated_at, unix_time_now() - 5) << c.name;
    // The exact time cannot be predicted, so it is copied from the result after the check above.
    // Each remaining field is then compared strictly.
    expected.updated_at = changed->updated_at;
    EXPECT_EQ(*changed, expected) << c.name;
    // The returned record and the file must agree. A step that returned the new state without
    // storing it would pass the previous line and fail here.
    EXPECT_EQ(active(), serialize_transaction(expected)) << c.name;
    // Another id, or no journal, is no transaction of this caller's.
    EXPECT_EQ(code_of(c.step(journal, base::new_uuid_text())), "UPDATE_TRANSACTION_UNKNOWN");
  }
  fs::remove(journal.active_path());
  EXPECT_EQ(code_of(journal.cancel_transaction("x")), "UPDATE_TRANSACTION_UNKNOWN");
  // Having no journal is a normal state for a reader: the result is a success holding an empty
  // optional. Only a transition, which needs a record to change, turns it into an error.
  const auto none_stored = journal.read_active_transaction();
  ASSERT_TRUE(none_stored);
  EXPECT_FALSE(*none_stored);
}

// While one lock is held, a second attempt and a transition must both give up with
// UPDATE_IN_PROGRESS, and only after waiting for a while.
TEST_F(JournalTest, LockHeldElsewhereGivesInProgressAfterItsRetries) {
  store(downloading());
  // The lock lives as long as `held`, which is the end of the test, so each later call runs
  // against it.
  const auto held = journal.lock(kJournalLock);
  ASSERT_TRUE(held);
  // Another open file description of the same file conflicts like another process.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(code_of(journal.lock(kJournalLock)), "UPDATE_IN_PROGRESS");
  // The id is read while the lock is held, so reading must work without it. Only the change has to
  // wait.
  EXPECT_EQ(code_of(journal.set_transaction_phase(journal.read_active_transaction().value()->id,
                                                  "ready")),
            "UPDATE_IN_PROGRESS");
  const auto waited = std::chrono::steady_clock::now() - started;
  // Two waits of 20 times 5 ms come to 200 ms, or 190 ms if the last try has no pause after it.
  // The bound of 180 leaves room for both, and a caller that gave up at once would miss it.
  EXPECT_GE(waited, std::chrono::milliseconds(180));  // two callers, 20 tries of 5 ms each
  EXPECT_TRUE(journal.lock(kBrokerLock)) << "each lock file is its own lock";
  EXPECT_EQ(fs::file_size(folder / "journal.lock"), 0U);
}

TEST_F(JournalTest, TamperedJournalIsRefused) {
  // The fixed id "a" lets the loop below cancel the same transaction, so a refusal there comes
  // from the damaged record and not from an unknown id.
  const std::string good = serialize_transaction(downloading("a"));
  // The object and 127 arrays: 128 levels.
  const std::string deep = std::string(127, '[') + std::string(127, ']');
  // Works on a copy, so `good` stays intact for the other rows. The 9 characters replaced are
  // `"bytes":0`; if the serialized form changes and the search finds nothing, `replace` throws.
  const auto with_bytes = [&](const std::string& value) {
    std::string text = good;
    return text.replace(text.find("\"bytes\":0"), 9, "\"bytes\":" + value);
  };
  // The row with `bytes` set to 1 is the control: it shows that the substitution itself leaves a
  // valid record, so -0 and the nested arrays are refused for their own sake.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", "UPDATE_JOURNAL_INVALID"},
      {"\xef\xbb\xbf" + good, "UPDATE_JOURNAL_INVALID"},
      {good.substr(0, good.size() - 1) + ",\"extra\":1}", "UPDATE_JOURNAL_INVALID"},
      {with_bytes("-0"), "UPDATE_JOURNAL_INVALID"},
      {with_bytes(deep), "UPDATE_JOURNAL_INVALID"},
      {with_bytes("1"), ""},
      {good.substr(0, 40), "UPDATE_JOURNAL_INVALID"},
      {good, ""},
  };
  for (const auto& [text, code] : cases) {
    write_file(journal.active_path(), text);
    EXPECT_EQ(code_of(journal.read_active_transaction()), code) << text.substr(0, 60);
    if (!code.empty()) {
      // A transition meets the same refusal as a plain read and must not replace the damaged file
      // with a new record, which would destroy the evidence.
      EXPECT_EQ(code_of(journal.cancel_transaction("a")), code);
      EXPECT_EQ(read_file(journal.active_path()), text) << "left as it was";
    }
  }
  // A link in its place, even to a good record, is no journal of ours.
  write_file(folder / "elsewhere.json", good);
  fs::remove(journal.active_path());
  fs::create_symlink(folder / "elsewhere.json", journal.active_path());
  // The target would parse, so the code is UPDATE_JOURNAL_FAILED rather than
  // UPDATE_JOURNAL_INVALID: the file is refused for being a link, before its content counts.
  EXPECT_EQ(code_of(journal.read_active_transaction()), "UPDATE_JOURNAL_FAILED");
  // This query folds an unreadable journal into UPDATE_NOT_ACTIVE, the same answer as for a
  // missing one.
  EXPECT_EQ(code_of(journal.transaction_active()), "UPDATE_NOT_ACTIVE");
}

TEST_F(JournalTest, ActiveTransactionTest) {
  EXPECT_EQ(code_of(journal.transaction_active()), "UPDATE_NOT_ACTIVE");
  // The phases that wait for someone, such as "recovery_required" and "reboot_required", still
  // count as active. Only the four end states release the journal.
  const std::vector<std::pair<std::string, bool>> phases = {
      {"downloading", true},       {"ready", true},
      {"applying", true},          {"recovering", true},
      {"recovery_required", true}, {"reboot_required", true},
      {"completed", false},        {"failed", false},
      {"cancelled", false},        {"recovered", false},
  };
  for (const auto& [phase, active_one] : phases) {
    Transaction t = downloading();
    t.phase = phase;
    store(t);
    EXPECT_EQ(code_of(journal.transaction_active()), active_one ? "" : "UPDATE_NOT_ACTIVE")
        << phase;
  }
}

// Kills a writer of progress records at many moments: whatever the moment, the journal holds
// one whole record, at least as far as the writer had reported.
TEST_F(JournalTest, WriterKilledAtAnyMomentLeavesWholeJournal) {
  const Transaction t = downloading();
  store(t);
  // Runs 14 writers, killed after 1, 4, 7 and so on up to 40 bytes of output. The record is stored
  // once before the loop, so each writer carries on from what the last one left.
  for (std::size_t after = 1; after <= 40; after += 3) {
    Child writer(KORVEL_STAGING_HELPER, {"progress", folder.path().string(), t.id});
    // Waits until the writer has reported this much, so the kill lands in the middle of its work
    // and not before its first record.
    ASSERT_TRUE(writer.read_bytes(after));
    const int status = writer.kill(SIGKILL);
    // Proves that the signal ended the writer. One that had finished by itself would say nothing
    // about interrupted writes.
    EXPECT_TRUE(WIFSIGNALED(status));
    const auto stored = journal.read_active_transaction();
    ASSERT_TRUE(stored) << "after " << after << ": " << code_of(stored);
    ASSERT_TRUE(*stored);
    // A lower bound, since the writer may store further records between its report and the kill.
    EXPECT_GE((*stored)->bytes, after);
    EXPECT_EQ((*stored)->id, t.id);
    // The next writer finds the lock free again.
    EXPECT_TRUE(journal.lock(kJournalLock));
  }
}

TEST_F(JournalTest, PruneKeepsNamedEntriesAndStopsAtTheFirstBadName) {
  const std::string keep_id = base::new_uuid_text();
  const std::string stale_id = base::new_uuid_text();
  write_file(folder / "cache/1.0.4/package.deb", "old");
  write_file(folder / "cache/1.0.3/package.deb", "older");
  write_file(folder / "cache/1.0.3/release.json", "{}");
  write_file(folder / "snapshots" / keep_id / "snapshot.json", "[]");
  // A nested file, so pruning has to remove a whole tree and not just an empty folder.
  write_file(folder / "snapshots" / stale_id / "a/b", "x");
  // 1.0.5 has no folder in the cache: a name to keep that does not exist is no error.
  const std::string versions[] = {"1.0.4", "1.0.5"};
  const std::string ids[] = {keep_id};
  EXPECT_TRUE(journal.prune_update_cache("cache", versions, false));
  EXPECT_TRUE(fs::exists(folder / "cache/1.0.4/package.deb"));
  EXPECT_FALSE(fs::exists(folder / "cache/1.0.3"));
  EXPECT_TRUE(journal.prune_update_cache("snapshots", ids, false));
  EXPECT_TRUE(fs::exists(folder / "snapshots" / keep_id));
  EXPECT_FALSE(fs::exists(folder / "snapshots" / stale_id));
  EXPECT_TRUE(journal.prune_update_cache("workers", ids, true)) << "a missing folder";

  // "1.0" lacks the third number of a version. The entry is refused instead of being deleted as
  // merely unlisted.
  write_file(folder / "cache/1.0/x", "");
  EXPECT_EQ(code_of(journal.prune_update_cache("cache", versions, false)),
            "UPDATE_VERSION_INVALID");
  write_file(folder / "snapshots/notes", "");
  EXPECT_EQ(code_of(journal.prune_update_cache("snapshots", ids, false)), "UPDATE_STORAGE_UNSAFE");
  // The unknown entry has to survive, because a name that is not an id gives no proof that the
  // updater made it.
  EXPECT_TRUE(fs::exists(folder / "snapshots/notes"));
  // Other UUID forms are UUIDs too.
  write_file(folder / "workers" / ("{" + stale_id + "}") / "korvel-ai-updater", "");
  EXPECT_TRUE(journal.prune_update_cache("workers", ids, true));
  EXPECT_FALSE(fs::exists(folder / "workers" / ("{" + stale_id + "}")));
}

TEST_F(JournalTest, RemoveTreeNeverFollowsOrLeavesTheRoot) {
  const fs::path root = folder / "cache";
  // The file that must survive: the links below all lead to it or its folder, and its content is
  // checked once they have been tried.
  write_file(folder / "outside/keep", "keep");
  write_file(root / "1.0.3/package.deb", "x");
  fs::create_directories(root);
  fs::create_symlink(folder / "outside", root / "1.0.2");
  // Here the entry to be removed is itself the link. Following it would empty `outside`.
  EXPECT_EQ(code_of(remove_tree_safely(root, root / "1.0.2")), "UPDATE_STORAGE_UNSAFE");
  fs::create_symlink(folder / "outside/keep", root / "1.0.3/link");
  EXPECT_EQ(code_of(remove_tree_safely(root, root / "1.0.3")), "UPDATE_STORAGE_UNSAFE");
  fs::remove(root / "1.0.3/link");
  // A hard link looks like a regular file, so a check for symbolic links alone would let it pass.
  // Creating it also shows that the refusal before left the folder in place.
  fs::create_hard_link(folder / "outside/keep", root / "1.0.3/linked");
  EXPECT_EQ(code_of(remove_tree_safely(root, root / "1.0.3")), "UPDATE_STORAGE_UNSAFE");
  EXPECT_EQ(read_file(folder / "outside/keep"), "keep");
  fs::remove(root / "1.0.3/linked");
  // The root itself is refused, as is a folder beside it: only entries below the root may go.
  EXPECT_EQ(code_of(remove_tree_safely(root, root)), "UPDATE_STORAGE_UNSAFE");
  EXPECT_EQ(code_of(remove_tree_safely(root, folder / "outside")), "UPDATE_STORAGE_UNSAFE");
  EXPECT_EQ(code_of(remove_tree_safely(root, root / "none")), "UPDATE_CACHE_CLEANUP_FAILED");
  // With the links taken out, the same folder that was refused twice is removed, so they alone
  // were the reason.
  EXPECT_TRUE(remove_tree_safely(root, root / "1.0.3"));
  EXPECT_FALSE(fs::exists(root / "1.0.3"));
}

// A signed release of `package` made by make-release with the build's test key.
SignedRelease make_signed(const TempFolder& folder, const std::string& version,
                          const std::string& package,
                          const std::string& key = KORVEL_RELEASE_TEST_SECRET_KEY) {
  write_file(folder / "package", package);
  const auto run =
      run_program(korvel::testing::ReleaseService::source("packaging/make-release"),
                  {"--package", (folder / "package").string(), "--secret-key", key, "--version",
                   version, "--out", (folder / "made").string(), "--minisign", KORVEL_MINISIGN});
  // Throws because a fatal gtest assertion cannot be used in a function that returns a value. The
  // message carries what the tool wrote to its error output.
  if (run.exit_code != 0) throw std::runtime_error(run.err);
  const auto value = base::json::JsonValue::parse(read_file(
      folder / "made/distribution/ai-server/releases" / version / "linux-x86_64-deb.json"));
  return {value["manifest"], value["signature"]};
}

TEST_F(JournalTest, CachedReleaseIsProvedAgain) {
  // Signing happens in a folder of its own, so the state directory holds only what the test puts
  // there.
  TempFolder work;
  const SignedRelease signed_release = make_signed(work, "1.0.4", "package 1.0.4");
  EXPECT_EQ(code_of(journal.load_cached_release("1.0")), "UPDATE_VERSION_INVALID");
  EXPECT_EQ(code_of(journal.load_cached_release("1.0.4")), "UPDATE_CACHE_MISSING");
  // The package alone is not enough: without release.json beside it, the cache still counts as
  // missing.
  write_file(journal.package_cache_path("1.0.4"), "package 1.0.4");
  EXPECT_EQ(code_of(journal.load_cached_release("1.0.4")), "UPDATE_CACHE_MISSING");
  ASSERT_TRUE(write_cached_release(journal.cache_folder("1.0.4") / "release.json", signed_release));
  const auto loaded = journal.load_cached_release("1.0.4");
  ASSERT_TRUE(loaded) << code_of(loaded);
  // "package 1.0.4" is 13 bytes long.
  EXPECT_EQ(loaded->size, 13U);

  // Also 13 bytes, so a size check would miss the change. Only a check of the content against the
  // signed release finds it.
  write_file(journal.package_cache_path("1.0.4"), "package 1.0.X");
  EXPECT_EQ(code_of(journal.load_cached_release("1.0.4")), "UPDATE_SIGNATURE_INVALID");
  // A manifest of another version in this version's folder.
  fs::create_directories(journal.cache_folder("1.0.3"));
  // The copied manifest still carries its genuine signature, but it names 1.0.4. Without comparing
  // it with the folder's version, one signed release could pass for another.
  fs::copy_file(journal.cache_folder("1.0.4") / "release.json",
                journal.cache_folder("1.0.3") / "release.json");
  EXPECT_EQ(code_of(journal.load_cached_release("1.0.3")), "UPDATE_CACHE_INVALID");
  // Tampered release.json: the reading rule holds, and a link is not followed.
  const std::string good = read_file(journal.cache_folder("1.0.4") / "release.json");
  for (const std::string& text :
       {"\xef\xbb\xbf" + good, good.substr(0, good.size() - 1) + ",\"x\":1}", std::string("{}")}) {
    // The package in this folder is still the altered one, yet the expected code is about
    // release.json: the record is judged before the package.
    write_file(journal.cache_folder("1.0.4") / "release.json", text);
    EXPECT_EQ(code_of(journal.load_cached_release("1.0.4")), "UPDATE_CACHE_INVALID");
  }
  write_file(work / "release.json", good);
  fs::remove(journal.cache_folder("1.0.4") / "release.json");
  // The link leads to the good text, so a reader that followed it would get past this point and
  // report something other than a missing cache.
  fs::create_symlink(work / "release.json", journal.cache_folder("1.0.4") / "release.json");
  EXPECT_EQ(code_of(journal.load_cached_release("1.0.4")), "UPDATE_CACHE_MISSING");
}

TEST(Initialize, WritesConfigTwiceAndRefusesAnUnsafeInstallation) {
  if (::geteuid() != 0) GTEST_SKIP() << "the state directory must be root's";
  TempFolder folder;
  InstallationPaths paths;
  paths.state_directory = folder / "state";
  paths.server_executable = folder / "lib/korvel-ai-server";
  paths.data_directory = folder / "data";
  write_file(paths.server_executable, "#!/bin/sh\n");
  fs::permissions(paths.server_executable, fs::perms(0755));
  fs::permissions(folder / "lib", fs::perms(0755));
  fs::create_directories(paths.data_directory);
  // The odd owner and group ids turn up again in the expected config, which shows that they are
  // taken from the data directory and not from the calling process. Changing the owner needs root
  // as well.
  ASSERT_EQ(::chown(paths.data_directory.c_str(), 1234, 4321), 0);
  const Journal journal(paths.state_directory);
  // The second run meets an existing state directory and a journal file whose text is no record,
  // and must succeed all the same.
  for (int run = 0; run < 2; ++run) {
    ASSERT_EQ(code_of(initialize_updater(paths)), "") << "run " << run;
    const auto config = load_updater_config(paths.state_directory);
    ASSERT_TRUE(config) << code_of(config);
    EXPECT_EQ(*config, (Config{paths.server_executable.string(), paths.data_directory.string(),
                               1234, 4321}));
    EXPECT_EQ(korvel::testing::mode_of(paths.state_directory), 0700U);
    EXPECT_EQ(korvel::testing::mode_of(paths.state_directory / "tmp"), 0700U);
    // The journal is not touched.
    write_file(journal.active_path(), "kept");
  }
  EXPECT_EQ(read_file(journal.active_path()), "kept");
  // Group write permission on the folder is enough to be refused, although the executable itself
  // is unchanged: whoever can write to the folder can replace the file in it.
  fs::permissions(folder / "lib", fs::perms(0775));
  EXPECT_EQ(code_of(initialize_updater(paths)), "UPDATE_INSTALLATION_UNSAFE");
}

}  // namespace
}  // namespace korvel::updater

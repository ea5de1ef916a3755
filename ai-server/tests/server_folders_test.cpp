// The server-folder rules and their blocking bodies on a real data directory: the names table,
// the failure codes, the paths refused, a listing's limits, order and links, the creation's
// modes and refusals, and the permits and time-out of the work on a manual clock.
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "korvel/platform/private_dir.hpp"
#include "korvel/server/server_folders/folder_rules.hpp"
#include "korvel/server/server_folders/folder_work.hpp"
#include "korvel/testing/link_swap.hpp"
#include "server_fixtures.hpp"

namespace korvel::server::server_folders {
namespace {

namespace fs = std::filesystem;
using base::json::JsonValue;
using korvel::testing::TempFolder;

// Folds a result into one string, the path or the code and status, so that a table can hold
// successes and failures in the same column.
std::string outcome(const base::Result<fs::path>& result) {
  return result ? result->string()
                : result.error().code + " " + std::to_string(result.error().status);
}

// For listings and creations a success is just "ok"; the tests look into the JSON separately.
std::string outcome(const base::Result<JsonValue>& result) {
  return result ? "ok" : result.error().code + " " + std::to_string(result.error().status);
}

// A name is refused when it is blank, a dot entry, holds a separator, NUL or control character, or
// is longer than 255 bytes. Characters that show as nothing are refused when the name has nothing
// else but spaces, and direction marks when they come first after spaces. Inside a visible name
// both pass, as the last two rows show.
TEST(ServerFolderNames, Table) {
  // Some literals are split because a hex escape takes all hex digits that follow it: without the
  // split, the "de" after \xb3 would become part of the escape. The name with a NUL needs its
  // length given, or it would end at "a".
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},
      {"   ", false},
      {"\xe2\x80\x83", false},  // an em space alone
      {".", false},
      {"..", false},
      {"a/b", false},
      {"a\\b", false},
      {"a\tb", false},
      {"a\xc2\x85"
       "b",
       false},  // U+0085, a C1 control
      {std::string("a\0b", 3), false},
      {std::string(256, 'n'), false},
      {std::string(255, 'n'), true},
      {"ends in a dot.", true},
      {" leading space", true},
      {"trailing space ", true},
      {"a:colon", true},
      {"CON", true},
      {"...", true},
      {"m\xc3\xb3"
       "delos",
       true},
      // Names that show as nothing, or whose letters show in another order.
      {"\xe2\x80\x8b", false},                // U+200B ZERO WIDTH SPACE
      {" \xe2\x80\x8b\xe2\x80\x8d ", false},  // with U+200D and spaces around
      {"\xef\xbb\xbf", false},                // U+FEFF
      {"\xe2\x80\xae"
       "fdp.exe",
       false},                    // U+202E RIGHT-TO-LEFT OVERRIDE first
      {" \xe2\x81\xa7x", false},  // U+2067 after a space
      {"a\xe2\x80\x8b"
       "b",
       true},
      {"a\xe2\x80\xae"
       "b",
       true},
  };
  for (const auto& [name, valid] : cases)
    EXPECT_EQ(is_valid_folder_name(name), valid) << name;
}

TEST(ServerFolderErrors, KindsToCodes) {
  using platform::IoError;
  // A missing folder counts as a change since the user last looked, hence 409 rather than 400. The
  // two permission errnos share one code, and the remaining kinds fall together as unavailable.
  const std::vector<std::pair<IoError, std::string>> cases = {
      {IoError::from_errno(ENOENT), "SERVER_FOLDER_CHANGED 409"},
      {IoError::from_errno(EEXIST), "SERVER_FOLDER_EXISTS 409"},
      {IoError::from_errno(EACCES), "SERVER_FOLDER_PERMISSION_DENIED 400"},
      {IoError::from_errno(EPERM), "SERVER_FOLDER_PERMISSION_DENIED 400"},
      {IoError::from_errno(ENOTDIR), "SERVER_FOLDER_UNAVAILABLE 400"},
      {IoError::from_errno(EIO), "SERVER_FOLDER_UNAVAILABLE 400"},
      {IoError::fixed(platform::IoErrorKind::other, platform::kDirectoryNameInvalid),
       "SERVER_FOLDER_UNAVAILABLE 400"},
      {IoError::fixed(platform::IoErrorKind::invalid_input, platform::kNulByte),
       "SERVER_FOLDER_UNAVAILABLE 400"},
  };
  for (const auto& [error, expected] : cases) {
    const base::Error mapped = server_folder_error(error);
    EXPECT_EQ(mapped.code + " " + std::to_string(mapped.status), expected) << error.message();
  }
}

// Runs the folder functions against a state loaded as at start-up. base_ lies beside the data
// directory, not in it, so folders made there are not subject to the rules for the data folders.
class ServerFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loaded = fixtures::load_state(data_);
    // A fatal failure in SetUp keeps the test body from running, so the tests may use state_
    // without checking it.
    ASSERT_TRUE(loaded) << loaded.error().code;
    state_.emplace(std::move(*loaded));
    fs::create_directory(base_);
  }

  // What the routes hand the folder work.
  FolderParts parts() const {
    const state::AppState& state = *state_;
    return {state.owner(), *state->storage, state->records, state->updates.pending, state->clock};
  }
  const component_storage::StorageRecord& storage() const { return *(*state_)->storage; }

  // A failed listing is recorded as a test failure and yields a null value, so the caller does not
  // read a result that holds an error.
  JsonValue listing(const fs::path& path) {
    auto listed = list_server_folders(parts(), path.string());
    EXPECT_TRUE(listed) << outcome(listed);
    return listed ? *listed : JsonValue();
  }

  // Keeps the order of the listing, which the sorting test relies on.
  static std::vector<std::string> names(const JsonValue& folders) {
    std::vector<std::string> found;
    for (const JsonValue& folder : folders)
      found.push_back(folder["name"].get<std::string>());
    return found;
  }

  // Must stay the first member: data_ and base_ are initialised from its path, and as members are
  // destroyed in reverse order, the state is gone before the temporary folder is.
  TempFolder temp_;
  fs::path data_ = temp_.path() / "data";
  fs::path base_ = temp_.path() / "base";
  std::optional<state::AppState> state_;
};

TEST_F(ServerFolders, LocationsRefusedAndPassed) {
  fs::create_directory(base_ / "real");
  fs::create_directory(base_ / "run");  // "run" deeper down is no system tree
  fs::create_directory_symlink(base_ / "real", base_ / "link");
  const std::string canonical_base = fs::canonical(base_).string();
  // The second column is either the failure or the canonical path of an accepted location. "." and
  // a trailing slash are tidied away, but ".." is refused even where it leads back to base_
  // itself. A link is refused as the last step and also on the way, where "inner" does not even
  // exist. The data directory passes while its models and downloads folders do not.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "INVALID_COMPONENT_LOCATION 400"},
      {"relative/path", "INVALID_COMPONENT_LOCATION 400"},
      {(base_ / "a\nb").string(), "INVALID_COMPONENT_LOCATION 400"},
      {(base_ / "a\x7f"
                "b")
           .string(),
       "INVALID_COMPONENT_LOCATION 400"},
      {"/" + std::string(4096, 'a'), "INVALID_COMPONENT_LOCATION 400"},
      {(base_ / ".." / "base").string(), "INVALID_COMPONENT_LOCATION 400"},
      {(base_ / "link").string(), "INVALID_COMPONENT_LOCATION 400"},
      {(base_ / "link" / "inner").string(), "INVALID_COMPONENT_LOCATION 400"},
      {(base_ / "missing").string(), "SERVER_FOLDER_CHANGED 409"},
      {"/proc", "INVALID_COMPONENT_LOCATION 400"},
      {"/proc/self", "INVALID_COMPONENT_LOCATION 400"},
      {"/sys/kernel", "INVALID_COMPONENT_LOCATION 400"},
      {"/dev", "INVALID_COMPONENT_LOCATION 400"},
      {"/run", "INVALID_COMPONENT_LOCATION 400"},
      {(data_ / "models").string(), "INVALID_COMPONENT_LOCATION 400"},
      {(data_ / "downloads").string(), "INVALID_COMPONENT_LOCATION 400"},
      {"/", "/"},
      {(base_ / "real").string(), canonical_base + "/real"},
      {(base_ / "run").string(), canonical_base + "/run"},
      {(base_ / "." / "real" / "").string(), canonical_base + "/real"},
      {data_.string(), fs::canonical(data_).string()},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(outcome(validate_component_location(storage(), text)), expected) << text;
}

TEST_F(ServerFolders, ListingLimitsOrderAndLinks) {
  const fs::path many = base_ / "many";
  fs::create_directory(many);
  // 600 folders against a limit of 512: the listing is cut and says so.
  for (int i = 0; i < 600; ++i)
    fs::create_directory(many / ("f" + std::to_string(i)));
  JsonValue listed = listing(many);
  EXPECT_EQ(listed["folders"].size(), 512U);
  EXPECT_TRUE(listed["truncated"].get<bool>());

  const fs::path exact = base_ / "exact";
  fs::create_directory(exact);
  // Exactly 512 folders fit, so truncated means that something was left out, not that the limit
  // was reached.
  for (int i = 0; i < 512; ++i)
    fs::create_directory(exact / ("f" + std::to_string(i)));
  listed = listing(exact);
  EXPECT_EQ(listed["folders"].size(), 512U);
  EXPECT_FALSE(listed["truncated"].get<bool>());

  // Case-insensitive order, dot names listed, files and links (to folders too) left out.
  const fs::path mixed = base_ / "mixed";
  // create_directories also makes "mixed" itself on the first round. The accented name starts with
  // byte 0xC3, above the ASCII letters, and is expected after "Zulu".
  for (const char* name : {"beta", "Alpha", ".hidden", "\xc3\x89t\xc3\xa9", "alpha2", "Zulu"})
    fs::create_directories(mixed / name);
  korvel::testing::write_file(mixed / "a-file", "x");
  // A link is left out whether its target is a folder or, as with the next one, does not exist.
  fs::create_directory_symlink(mixed / "beta", mixed / "a-link");
  fs::create_symlink(mixed / "missing", mixed / "a-dangling-link");
  listed = listing(mixed);
  EXPECT_EQ(names(listed["folders"]),
            (std::vector<std::string>{".hidden", "Alpha", "alpha2", "beta", "Zulu",
                                      "\xc3\x89t\xc3\xa9"}));
  EXPECT_FALSE(listed["truncated"].get<bool>());
  const std::string shown = fs::canonical(mixed).string();
  // The whole object is compared, so an added or missing field fails here. The path goes into the
  // JSON text unescaped, which works as long as the temporary path has no quotes or backslashes.
  EXPECT_EQ(listed["current"],
            JsonValue::parse(R"({"path":")" + shown +
                             R"(","name":"mixed","can_select":true,"writable":"unknown"})"));
  EXPECT_EQ(listed["parent"], fs::canonical(base_).string());
  EXPECT_EQ(listed["ancestors"].front()["name"], "/");
  EXPECT_EQ(listed["ancestors"].back()["path"], shown);
  // Iterating an absolute path yields "/" and then each name, so /tmp/a/mixed would give 4 steps
  // and the listing must have 4 ancestors, from the root down to the folder itself.
  const fs::path steps(shown);
  EXPECT_EQ(listed["ancestors"].size(),
            static_cast<std::size_t>(std::distance(steps.begin(), steps.end())));
}

TEST_F(ServerFolders, TheRootAndTheRoots) {
  const JsonValue listed = listing("/");
  EXPECT_EQ(listed["platform"], "linux");
  EXPECT_EQ(listed["current"]["name"], "/");
  // The root can be browsed but not chosen, and it has no parent to go up to.
  EXPECT_FALSE(listed["current"]["can_select"].get<bool>());
  EXPECT_TRUE(listed["parent"].is_null());
  ASSERT_EQ(listed["ancestors"].size(), 1U);
  EXPECT_EQ(listed["ancestors"][0]["path"], "/");
  const auto top = names(listed["folders"]);
  // The system trees refused as locations are not offered in the listing of "/" either.
  for (const char* hidden : {"proc", "sys", "dev", "run"})
    EXPECT_EQ(std::ranges::count(top, hidden), 0) << hidden;
  // Shows that the filter leaves ordinary folders in place; it needs /tmp to be a real folder on
  // the machine running the test.
  EXPECT_EQ(std::ranges::count(top, "tmp"), 1);
  // "/" is a mount point here; every root carries its volume and none lies in a system tree.
  ASSERT_FALSE(listed["roots"].empty());
  EXPECT_EQ(listed["roots"][0]["path"], "/");
  EXPECT_EQ(listed["roots"][0]["volume"]["mount_path"], "/");
  for (const JsonValue& root : listed["roots"]) {
    const std::string path = root["path"].get<std::string>();
    EXPECT_FALSE(path.starts_with("/proc") || path.starts_with("/sys") ||
                 path.starts_with("/dev") || path == "/run" || path.starts_with("/run/"))
        << path;
    EXPECT_TRUE(root["volume"].is_object()) << path;
  }

  // No path: the roots alone.
  auto bare = list_server_folders(parts(), std::nullopt);
  ASSERT_TRUE(bare);
  EXPECT_TRUE((*bare)["current"].is_null());
  EXPECT_TRUE((*bare)["folders"].empty());
  EXPECT_FALSE((*bare)["truncated"].get<bool>());
  EXPECT_EQ(names((*bare)["roots"]),
            names((*list_server_folders(parts(), std::string()))["roots"]));
}

TEST_F(ServerFolders, OpenedFolderFailures) {
  const fs::path gone = base_ / "gone";
  fs::create_directory(gone);
  // Taken while the folder still exists, because fs::canonical fails on a missing path.
  const fs::path canonical = fs::canonical(gone);
  fs::remove(gone);
  EXPECT_EQ(outcome(list_server_folders(parts(), canonical.string())), "SERVER_FOLDER_CHANGED 409");
  korvel::testing::write_file(base_ / "plain", "x");
  // Opening a file as a folder is reported as unavailable; as the parent of a creation the same
  // kind of file gives SERVER_FOLDER_CHANGED.
  EXPECT_EQ(outcome(list_server_folders(parts(), (base_ / "plain").string())),
            "SERVER_FOLDER_UNAVAILABLE 400");
}

TEST_F(ServerFolders, CreationModesAndRefusals) {
  // The umask is set to a known value: a folder made with mode 0777 would come out as 0755 under
  // it, so the 0700 expected below must come from the creation itself.
  const mode_t old = ::umask(022);
  auto created = create_server_folder(storage(), base_.string(), "models2");
  ASSERT_TRUE(created) << outcome(created);
  const std::string shown = (fs::canonical(base_) / "models2").string();
  EXPECT_EQ(*created, JsonValue::parse(R"({"created":{"path":")" + shown +
                                       R"(","name":"models2","can_select":true,)"
                                       R"("writable":"unknown"},"storage_changed":false})"));
  struct stat info {};
  ASSERT_EQ(::lstat(shown.c_str(), &info), 0);
  // The mask 07777 takes in the set-id and sticky bits as well, so none of those may be set
  // either.
  EXPECT_EQ(info.st_mode & 07777, 0700U);
  // The file marks the existing folder: a second creation of the same name must refuse and leave
  // its content alone.
  korvel::testing::write_file(fs::path(shown) / "kept", "x");
  EXPECT_EQ(outcome(create_server_folder(storage(), base_.string(), "models2")),
            "SERVER_FOLDER_EXISTS 409");
  EXPECT_EQ(korvel::testing::read_file(fs::path(shown) / "kept"), "x");

  korvel::testing::write_file(base_ / "plain", "x");
  fs::create_directory(base_ / "real");
  fs::create_directory_symlink(base_ / "real", base_ / "link");
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {(base_ / "missing").string(), "SERVER_FOLDER_CHANGED 409"},
      {(base_ / "plain").string(), "SERVER_FOLDER_CHANGED 409"},
      {(base_ / "link").string(), "INVALID_COMPONENT_LOCATION 400"},
      {(data_ / "models").string(), "INVALID_COMPONENT_LOCATION 400"},
      {"/proc", "INVALID_COMPONENT_LOCATION 400"},
  };
  for (const auto& [parent, expected] : refusals)
    EXPECT_EQ(outcome(create_server_folder(storage(), parent, "new")), expected) << parent;
  // Named "models" in the data directory: inside the data folders, refused before creating.
  EXPECT_EQ(outcome(create_server_folder(storage(), fs::canonical(data_).string(), "models")),
            "INVALID_COMPONENT_LOCATION 400");
  // Nothing was made through the link, whose target is "real".
  EXPECT_FALSE(fs::exists(base_ / "real" / "new"));

  // Directly in "/" too, the new folder is private.
  const fs::path top = "/" + temp_.path().filename().string();
  ASSERT_TRUE(create_server_folder(storage(), "/", top.filename().string()));
  ASSERT_EQ(::lstat(top.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700U);
  // fs::remove deletes a folder only if it is empty, so this cannot take any content with it.
  fs::remove(top);
  ::umask(old);
}

// The data directory stays the default root, but nothing is made in it or below it, and
// what lies below it is shown as not selectable.
TEST_F(ServerFolders, NothingIsMadeInTheDataDirectory) {
  const fs::path data = fs::canonical(data_);
  // These folders exist beforehand, so the refusals below are about the place and not about a
  // missing parent.
  for (const char* folder : {"user-files", "engine-keys", "capabilities"})
    fs::create_directories(data / folder);
  const auto before = [&] {
    std::vector<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(data))
      entries.push_back(entry.path().string());
    // Directory iteration has no set order, so the entries are sorted to make two snapshots
    // comparable.
    std::ranges::sort(entries);
    return entries;
  };
  const std::vector<std::string> kept = before();
  // The last name is an ordinary one: it is the data directory as parent that is refused, whatever
  // the new folder would be called.
  for (const char* name : {"profiles.json", "operations.json", "component-migration.json",
                           "settings.json", "anything"})
    EXPECT_EQ(outcome(create_server_folder(storage(), data.string(), name)),
              "INVALID_COMPONENT_LOCATION 400")
        << name;
  for (const char* parent : {"user-files", "engine-keys", "capabilities"})
    EXPECT_EQ(outcome(create_server_folder(storage(), (data / parent).string(), "x")),
              "INVALID_COMPONENT_LOCATION 400")
        << parent;
  // The refusals came before any change on disk: no entry was added or removed.
  EXPECT_EQ(before(), kept);

  const JsonValue listed = listing(data);
  // The data directory itself may be chosen, its children may not.
  EXPECT_TRUE(listed["current"]["can_select"].get<bool>());
  for (const JsonValue& folder : listed["folders"])
    EXPECT_FALSE(folder["can_select"].get<bool>()) << folder["name"];
  EXPECT_EQ(std::ranges::count(names(listed["folders"]), "user-files"), 1);
  // A folder that cannot be selected can still be opened and browsed, and it is marked the same
  // way as the current folder and as the last ancestor.
  const JsonValue inner = listing(data / "user-files");
  EXPECT_FALSE(inner["current"]["can_select"].get<bool>());
  EXPECT_EQ(inner["ancestors"].back()["path"], (data / "user-files").string());
  EXPECT_FALSE(inner["ancestors"].back()["can_select"].get<bool>());
}

// A parent swapped for a link to another folder while creations run: no folder is ever made
// in the link's target, and every folder made is shown where it really is.
TEST_F(ServerFolders, CreationFollowsNoLinkSwappedInAfterItsChecks) {
  const fs::path target = base_ / "target";
  fs::create_directory(target);
  const fs::path parent = base_ / "parent";
  int made = 0;
  {
    // The inner block ends the swap before the folders are counted below.
    korvel::testing::LinkSwap swap(parent, target);
    for (int i = 0; i < 1500; ++i) {
      const std::string name = "n" + std::to_string(i);
      auto created = create_server_folder(storage(), parent.string(), name);
      // A creation may well be refused while the link is in place. What matters is where the ones
      // that succeed end up.
      if (!created) continue;
      ++made;
      const fs::path shown((*created)["created"]["path"].get<std::string>());
      EXPECT_EQ(shown.filename(), name);
      EXPECT_NE(shown.parent_path(), fs::canonical(target)) << name;
    }
    EXPECT_EQ(swap.failed(), 0);
  }
  EXPECT_TRUE(fs::is_empty(target));
  std::size_t found = 0;
  // Either of the two names can be the link when the swapping stops, so the one that is a link is
  // skipped and the real folder is counted. Its entries must match the creations reported as
  // successful, with none lost or made elsewhere.
  for (const fs::path& folder : {parent, fs::path(parent.string() + ".link")})
    if (!fs::is_symlink(folder))
      for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder))
        ++found;
  EXPECT_EQ(found, static_cast<std::size_t>(made));
}

// The work of the routes, on a context of the test's own and a manual clock.
class FolderWork : public ::testing::Test {
 protected:
  // Starts the thread that runs the context. This is sound because runner_ is declared last:
  // clock_, permits_, io_ and work_ are built before run() begins.
  FolderWork() : runner_([this] { io_.run(); }) {}
  ~FolderWork() override {
    // Without the guard run() returns once the remaining work is done, so the join can end.
    // Joining first would wait forever, and leaving the thread unjoined would terminate the
    // program.
    work_.reset();
    runner_.join();
  }

  // Runs the given work under the four permits and a 5 s time-out on the manual clock. The future
  // carries the answer back to the test's thread, which blocks in get().
  std::future<base::Result<JsonValue>> start(std::function<base::Result<JsonValue>()> work) {
    return boost::asio::co_spawn(io_,
                                 run_folder_work(clock_, permits_, std::chrono::seconds(5),
                                                 "SERVER_FOLDER_TIMEOUT", std::move(work)),
                                 boost::asio::use_future);
  }

  base::ManualClock clock_;
  base::Permit permits_{4};
  boost::asio::io_context io_;
  // Keeps run() from returning while the context has nothing to do, such as before the first call.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::thread runner_;
};

// Follows four permits through a time-out: taken by blocked work, still taken after the callers
// got their answer, and given back when the work ends.
TEST_F(FolderWork, FourRunAtOnceAndATimedOutCallKeepsItsPermit) {
  std::latch release(1);
  std::atomic<int> running{0};
  // Blocks until the latch opens and counts how often work was really begun. The counter is atomic
  // because the calls run at the same time.
  const auto held = [&] {
    ++running;
    release.wait();
    return base::Result<JsonValue>(JsonValue("done"));
  };
  std::vector<std::future<base::Result<JsonValue>>> calls;
  for (int i = 0; i < 4; ++i)
    calls.push_back(start(held));
  // Waits until all four time-outs are set, or advancing the clock could come too early for some
  // of them. The context has a single thread, so reaching this point also shows that the blocking
  // work does not run on it.
  ASSERT_TRUE(clock_.wait_for_sleepers(4));
  // The fifth call is turned away at once instead of queueing; otherwise get() would hang here, as
  // the latch is still closed.
  EXPECT_EQ(outcome(start(held).get()), "SERVER_FOLDER_BUSY 409");

  clock_.advance(std::chrono::seconds(5));
  for (auto& call : calls)
    EXPECT_EQ(outcome(call.get()), "SERVER_FOLDER_TIMEOUT 503");
  // Timed out, but still working: the permits are still taken.
  EXPECT_EQ(outcome(start(held).get()), "SERVER_FOLDER_BUSY 409");
  release.count_down();
  // Each permit returns as its work ends (before the work's answer is handed over).
  std::vector<base::Permit::Guard> returned;
  // Takes the permits one by one as the work ends. Holding all four guards here replaces any guess
  // about how long that takes.
  while (returned.size() < 4) {
    if (auto permit = permits_.try_acquire()) returned.push_back(std::move(*permit));
    std::this_thread::yield();
  }
  // With the four held by the test, a call is refused again, so no extra permit was returned.
  EXPECT_EQ(outcome(start(held).get()), "SERVER_FOLDER_BUSY 409");
  // Destroying the guards frees the permits, and the next call runs.
  returned.clear();
  EXPECT_EQ(*start([] { return base::Result<JsonValue>(JsonValue(1)); }).get(), JsonValue(1));
  // The three refused calls never started their work.
  EXPECT_EQ(running.load(), 4);
}

TEST_F(FolderWork, ResultsErrorsAndThrows) {
  EXPECT_EQ(*start([] { return base::Result<JsonValue>(JsonValue("x")); }).get(), JsonValue("x"));
  EXPECT_EQ(outcome(start([]() -> base::Result<JsonValue> {
                      return base::fail("SERVER_FOLDER_CHANGED", 409);
                    }).get()),
            "SERVER_FOLDER_CHANGED 409");
  // An exception in the work does not reach the caller through the future; it comes back as an
  // ordinary error result.
  EXPECT_EQ(
      outcome(start([]() -> base::Result<JsonValue> { throw std::runtime_error("broken"); }).get()),
      "STORAGE_UNAVAILABLE 500");
  // A result just before the deadline is still the answer.
  std::latch release(1);
  auto late = start([&] {
    release.wait();
    return base::Result<JsonValue>(JsonValue(2));
  });
  // The deadline has to be set before the clock moves, or the 5 s would be counted from the
  // advanced time.
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  // One millisecond short of the 5 s, so the time-out has not fired when the latch lets the work
  // finish.
  clock_.advance(std::chrono::milliseconds(4999));
  release.count_down();
  EXPECT_EQ(*late.get(), JsonValue(2));
}

}  // namespace
}  // namespace korvel::server::server_folders

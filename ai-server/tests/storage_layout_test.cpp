// The data directory at start-up (fixed private folders, the component-storage layout and
// its checks), the component folder lookups, forgetting a component's location, and the two
// path rules: resolve_inside and resolve_component_location.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvel/server/component_storage/locations.hpp"
#include "korvel/server/component_storage/storage_record.hpp"
#include "korvel/server/storage/resolve_inside.hpp"
#include "korvel/testing/files.hpp"
#include "korvel/testing/link_swap.hpp"

namespace korvel::server::component_storage {
namespace {

namespace fs = std::filesystem;
namespace cs = component_storage;

using korvel::testing::mode_of;
using korvel::testing::read_file;
using korvel::testing::TempFolder;
using korvel::testing::write_file;

// Joins code and status into one text, such as "STORAGE_UNAVAILABLE 500", so a single comparison
// checks both and a failure shows both.
std::string error_text(const base::Error& error) {
  return error.code + " " + std::to_string(error.status);
}

// Reduces a result to "ok" or its error text and drops the value. This lets one table hold
// accepted and refused cases side by side.
template <class T>
std::string outcome(const base::Result<T>& result) {
  return result ? "ok" : error_text(result.error());
}

// Sets the process umask for one test.
class UmaskScope {
 public:
  // umask sets the new mask and returns the old one in a single call. The mask belongs to the
  // whole process, so the destructor has to put it back even when a failed ASSERT leaves the test
  // early.
  explicit UmaskScope(mode_t mask) : saved_(::umask(mask)) {}
  ~UmaskScope() { ::umask(saved_); }

 private:
  mode_t saved_;
};

// Every path below `root`, with its mode, as one text per entry.
std::set<std::string> snapshot(const fs::path& root) {
  // An entry reads like "models 448", as the mode is printed in decimal and 0700 is 448. The set
  // sorts the entries, so the order in which the folders are listed does not matter when two
  // snapshots are compared.
  std::set<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    entries.insert(fs::relative(entry.path(), root).string() + " " +
                   std::to_string(mode_of(entry.path())));
  return entries;
}

// Builds an offer with only the two fields that the folder lookups in these tests need, its id and
// its kind.
catalog::Offer offer(std::string id, std::string kind) {
  catalog::Offer result;
  result.id = std::move(id);
  result.kind = catalog::Kind::from_text(kind);
  return result;
}

// The folders expected in the data directory after a start. prepare_component_root makes only
// three of them: models, engines and downloads.
const char* const kFixedFolders[] = {"engines",    "models",  "downloads",
                                     "operations", "updates", "tls"};

TEST(PrepareStorageLayout, FreshDirectoryGetsPrivateFoldersAndRerunChangesNothing) {
  TempFolder temp;
  // Fixes the mask so that the mode expected for the parent does not depend on who runs the test:
  // 0777 without 022 is 0755.
  UmaskScope mask(022);
  const fs::path data = temp / "parent/data";

  auto first = prepare_storage_layout(data);
  ASSERT_TRUE(first) << error_text(first.error());
  // The parent made on the way keeps the umask mode; the named folders are private.
  EXPECT_EQ(mode_of(temp / "parent"), 0755u);
  // 0700 cannot come from the mask of 022 alone, so these folders must get their mode explicitly.
  EXPECT_EQ(mode_of(data), 0700u);
  for (const char* name : kFixedFolders)
    EXPECT_EQ(mode_of(data / name), 0700u) << name;

  auto layout = (*first)->layout();
  ASSERT_TRUE(layout);
  // With no layout file the start uses a default layout in memory: revision 1, the data directory
  // as the root, no locations. The missing file checked below shows that starting alone does not
  // write it.
  EXPECT_EQ(layout->revision, 1u);
  EXPECT_EQ(layout->root, fs::canonical(data).string());
  EXPECT_TRUE(layout->locations.empty());
  EXPECT_FALSE(layout->transaction);
  EXPECT_EQ((*first)->data_directory(), data);
  EXPECT_FALSE(fs::exists(data / "component-storage.json"));

  // Taken after the first start, so that an entry added, removed or given another mode by the
  // second one shows up as a difference.
  const auto before = snapshot(data);
  auto second = prepare_storage_layout(data);
  ASSERT_TRUE(second) << error_text(second.error());
  EXPECT_EQ(snapshot(data), before);  // no probe file left behind either
  EXPECT_EQ((*second)->layout(), layout);
}

TEST(PrepareStorageLayout, OpenFoldersAreMadePrivateAgain) {
  TempFolder temp;
  const fs::path data = temp / "data";
  fs::create_directories(data / "models");
  // Set explicitly because the mode from create_directories depends on the umask, and the folders
  // must really be open before the start tightens them.
  fs::permissions(data, fs::perms(0755));
  fs::permissions(data / "models", fs::perms(0755));

  ASSERT_TRUE(prepare_storage_layout(data));
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "models"), 0700u);
}

TEST(PrepareStorageLayout, FileInPlaceOfAFixedFolderStopsTheStart) {
  TempFolder temp;
  // A file under a reserved name cannot be turned into a folder. The start has to fail and not
  // carry on without that folder.
  write_file(temp / "data/tls", "not a folder");
  EXPECT_EQ(outcome(prepare_storage_layout(temp / "data")), "STORAGE_UNAVAILABLE 500");
}

TEST(PrepareStorageLayout, LeftOverRelocationJournalIsReportedAndStartGoesOn) {
  TempFolder temp;
  const fs::path data = temp / "data";
  write_file(data / "component-migration.json", "{}");

  ::testing::internal::CaptureStderr();
  auto record = prepare_storage_layout(data);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(record) << error_text(record.error());
  // The captured text is compared whole, so the notice is the only thing printed. The start itself
  // still succeeds.
  EXPECT_EQ(printed, "COMPONENT_MIGRATION_RECOVERY_REQUIRED\n");
  // The journal must survive unchanged, since it is the only trace of the unfinished relocation.
  EXPECT_EQ(read_file(data / "component-migration.json"), "{}");

  // With the journal gone the next start is silent, so the notice depends on the file and not on
  // something remembered.
  fs::remove(data / "component-migration.json");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(prepare_storage_layout(data));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// Layout files and what loading them gives.
TEST(LoadComponentStorageLayout, ChecksTheStoredLayout) {
  TempFolder temp;
  const fs::path elsewhere = temp / "elsewhere";
  fs::create_directories(elsewhere);
  // This folder does not exist yet. Loading makes a missing root, while a missing location is an
  // error, as the last case shows.
  const std::string root = (temp / "root").string();
  const std::string other = elsewhere.string();

  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // The errors fall into groups. Text that cannot be read as a layout is corrupt (503), a root
  // that is relative or "/" is an invalid location (400), and a well-formed path to a folder that
  // is not there is a storage failure (500). An unknown member is no error at all.
  const std::vector<Case> cases = {
      {"minimal", R"({"revision":4,"root":")" + root + R"("})", "ok"},
      {"location",
       R"({"revision":4,"root":")" + root + R"(","locations":{"models/m":")" + other +
           R"("},"transaction":null})",
       "ok"},
      {"a member a newer version wrote",
       R"({"revision":4,"root":")" + root + R"(","volumes":{"a":[1]},"transaction":null})", "ok"},
      {"revision 0", R"({"revision":0,"root":")" + root + R"("})", "COMPONENT_STORAGE_CORRUPT 503"},
      {"no root", R"({"revision":4})", "COMPONENT_STORAGE_CORRUPT 503"},
      {"not JSON", "{", "COMPONENT_STORAGE_CORRUPT 503"},
      {"empty", "", "COMPONENT_STORAGE_CORRUPT 503"},
      {"relative root", R"({"revision":4,"root":"relative/root"})",
       "INVALID_COMPONENT_LOCATION 400"},
      {"root is /", R"({"revision":4,"root":"/"})", "INVALID_COMPONENT_LOCATION 400"},
      {"missing location",
       R"({"revision":4,"root":")" + root + R"(","locations":{"models/m":")" + other +
           R"(/gone"}})",
       "STORAGE_UNAVAILABLE 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new data directory for each case, so no layout file is left from the case before. Only the
    // root folder is shared.
    TempFolder data;
    write_file(data / "component-storage.json", c.text);
    auto layout = cs::load_component_storage_layout(data.path());
    EXPECT_EQ(outcome(layout), c.expected);
    EXPECT_EQ(read_file(data / "component-storage.json"), c.text);  // never rewritten
    if (layout) {
      EXPECT_EQ(layout->root, root);
      EXPECT_EQ(layout->revision, 4u);
    }
  }
}

TEST(LoadComponentStorageLayout, MalformedLocationKeysAreRefused) {
  TempFolder temp;
  const std::string root = (temp / "root").string();
  // A good key is "models/" or "engines/" followed by one plain id. These break that rule by a
  // second slash, a wrong folder name, an empty id, a parent step, no id at all and a space.
  for (const char* key :
       {"models/a/b", "model/x", "engines/", "engines/..", "engines", "models/a b"}) {
    SCOPED_TRACE(key);
    TempFolder data;
    // The location points to a folder that exists, so the refusal can only come from the key.
    write_file(data / "component-storage.json", R"({"revision":1,"root":")" + root +
                                                    R"(","locations":{")" + key + R"(":")" +
                                                    temp.path().string() + R"("}})");
    EXPECT_EQ(outcome(cs::load_component_storage_layout(data.path())),
              "INVALID_COMPONENT_LOCATION 400");
  }
}

TEST(LoadComponentStorageLayout, LocationCountLimit) {
  TempFolder temp;
  const std::string root = (temp / "root").string();
  // The limit itself is still allowed, and one more is refused as corrupt.
  for (const std::size_t count : {cs::max_locations, cs::max_locations + 1}) {
    SCOPED_TRACE(count);
    std::string text = R"({"revision":1,"root":")" + root + R"(","locations":{)";
    // A comma goes before each entry but the first, giving "models/m0", then ,"models/m1" and so
    // on. The entries may all name the same folder, as only their number counts here.
    for (std::size_t k = 0; k < count; ++k)
      text += (k ? ",\"models/m" : "\"models/m") + std::to_string(k) + "\":\"" +
              temp.path().string() + "\"";
    text += "}}";
    TempFolder data;
    write_file(data / "component-storage.json", text);
    EXPECT_EQ(outcome(cs::load_component_storage_layout(data.path())),
              count == cs::max_locations ? "ok" : "COMPONENT_STORAGE_CORRUPT 503");
  }
}

TEST(LoadComponentStorageLayout, VanishedRootIsMadeAgain) {
  TempFolder temp;
  const fs::path root = temp / "gone/root";
  write_file(temp / "data/component-storage.json",
             R"({"revision":2,"root":")" + root.string() + R"("})");
  ASSERT_EQ(outcome(cs::load_component_storage_layout(temp / "data")), "ok");
  // Folders made on the way to a component root are private as well, unlike the parent of the data
  // directory, which keeps the mode from the umask.
  EXPECT_EQ(mode_of(temp / "gone"), 0700u);
  EXPECT_EQ(mode_of(root), 0700u);
  for (const char* name : {"models", "engines", "downloads"})
    EXPECT_EQ(mode_of(root / name), 0700u);
}

TEST(PrepareComponentRoot, RefusesSubFoldersThatAreNotPlainFolders) {
  TempFolder temp;
  const fs::path with_file = temp / "with-file";
  // A regular file stands where the engines folder belongs.
  write_file(with_file / "engines", "file");
  EXPECT_EQ(outcome(cs::prepare_component_root(with_file)), "INVALID_COMPONENT_LOCATION 400");

  const fs::path with_link = temp / "with-link";
  fs::create_directories(temp / "target");
  fs::create_directories(with_link);
  // The link leads to a real folder and is still refused: the sub-folders must be folders
  // themselves, or components would be stored outside the root.
  fs::create_directory_symlink(temp / "target", with_link / "models");
  EXPECT_EQ(outcome(cs::prepare_component_root(with_link)), "INVALID_COMPONENT_LOCATION 400");
}

// A folder on the way swapped for a link to another folder while roots are prepared: nothing
// is ever made in the link's target.
TEST(PrepareComponentRoot, MakesNothingThroughALinkSwappedInAfterItsChecks) {
  TempFolder temp;
  const fs::path target = temp / "target";
  fs::create_directory(target);
  const fs::path parent = temp / "parent";
  {
    // Lives only in this block, so it is destroyed before the target is examined at the end.
    korvel::testing::LinkSwap swap(parent, target);
    // Each round uses a new name, so there is always something to make and a new chance for the
    // swap to fall between check and creation.
    for (int i = 0; i < 500; ++i) {
      auto prepared = cs::prepare_component_root(parent / ("root" + std::to_string(i)) / "deep");
      // Both outcomes are fine, since it depends on timing whether the link is met. What counts is
      // that a success does not lie in the target.
      if (prepared) {
        EXPECT_FALSE(prepared->native().starts_with(fs::canonical(target).native()));
      }
    }
    // If swaps had failed, the loop could have run without the race it is about.
    EXPECT_EQ(swap.failed(), 0);
  }
  // The real check: not even a refused attempt may have left a folder behind the link.
  EXPECT_TRUE(fs::is_empty(target));
}

TEST(PrepareComponentRoot, WhatItMadeIsTakenAwayAgainWhileEmpty) {
  TempFolder temp;
  const auto names = [](const fs::path& root) {
    std::set<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root))
      found.insert(fs::relative(entry.path(), root).string());
    return found;
  };
  fs::create_directories(temp / "existing" / "models");
  cs::CreatedFolders created;
  // models is already there, so only the two folders that this call makes are recorded, and only
  // those may be taken away later.
  ASSERT_EQ(outcome(cs::prepare_component_root(temp / "existing", &created)), "ok");
  EXPECT_EQ(created.made.size(), 2u);  // engines and downloads
  created.remove();
  EXPECT_EQ(names(temp / "existing"), (std::set<std::string>{"models"}));

  ASSERT_EQ(outcome(cs::prepare_component_root(temp / "a/b/c", &created)), "ok");
  // Three for a, b and c and three for the folders inside c. It is 6 and not 8 although `created`
  // was used before, so nothing from the earlier call is still in the list.
  EXPECT_EQ(created.made.size(), 6u);
  created.remove();
  EXPECT_FALSE(fs::exists(temp / "a"));

  // Something put there meanwhile keeps its folder and the folders above it.
  ASSERT_EQ(outcome(cs::prepare_component_root(temp / "a/b/c", &created)), "ok");
  write_file(temp / "a/b/c/models/kept", "x");
  // engines and downloads are empty and go. models holds a file and stays, and so c, b and a are
  // not empty either.
  created.remove();
  EXPECT_EQ(names(temp / "a"),
            (std::set<std::string>{"b", "b/c", "b/c/models", "b/c/models/kept"}));
}

TEST(ResolveComponentLocation, RefusesParentStepsAndLinksOnTheWay) {
  TempFolder temp;
  fs::create_directories(temp / "real/x");
  fs::create_directory_symlink(temp / "real", temp / "link");
  const std::string base = temp.path().string();

  struct Case {
    std::string path;
    std::string expected;
  };
  // A parent step is refused whatever it leads to, and a link is refused both as the last part and
  // in the middle. Single dots, doubled slashes and a slash at the end do no harm. The path need
  // not exist, and a relative one is accepted here.
  const std::vector<Case> cases = {
      {base + "/real/../x", "INVALID_COMPONENT_LOCATION 400"},
      {base + "/./real/./x", "ok"},
      {base + "//real//x/", "ok"},
      {base + "/link/x", "INVALID_COMPONENT_LOCATION 400"},
      {base + "/link", "INVALID_COMPONENT_LOCATION 400"},
      {base + "/none/a/b/c", "ok"},
      {"relative/../x", "INVALID_COMPONENT_LOCATION 400"},
      {"relative/x", "ok"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(outcome(cs::resolve_component_location(c.path)), c.expected) << c.path;

  // canonical_component_location is stricter: it refuses "/" and relative paths, and the folder
  // must exist. A missing one is a storage failure and not an invalid location.
  EXPECT_EQ(outcome(cs::canonical_component_location("/")), "INVALID_COMPONENT_LOCATION 400");
  EXPECT_EQ(outcome(cs::canonical_component_location("relative")),
            "INVALID_COMPONENT_LOCATION 400");
  EXPECT_EQ(outcome(cs::canonical_component_location(temp / "missing")), "STORAGE_UNAVAILABLE 500");
}

TEST(ComponentFolders, KindDecidesTheFolderAndLocationsTheRoot) {
  TempFolder temp;
  const fs::path data = temp / "data";
  auto record = prepare_storage_layout(data);
  ASSERT_TRUE(record);
  const std::string root = fs::canonical(data).string();

  struct Case {
    catalog::Offer component;
    std::string folder;
  };
  // "engine" and "release" share the engines folder. The kind is matched with its case, so "Model"
  // does not count as "model" and ends up under engines too.
  const std::vector<Case> cases = {
      {offer("e", "engine"), root + "/engines/e"},
      {offer("r", "release"), root + "/engines/r"},
      {offer("m", "model"), root + "/models/m"},
      {offer("M", "Model"), root + "/engines/M"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(component_dir(**record, c.component), fs::path(c.folder)) << c.component.kind;
    // Downloads go to one folder whatever the kind.
    EXPECT_EQ(component_downloads_dir(**record, c.component), fs::path(root + "/downloads"));
  }
  EXPECT_EQ(downloads_dir(**record), fs::path(root + "/downloads"));

  // A copy, so the location added below does not touch the record.
  cs::Layout layout = *(*record)->layout();
  layout.locations["models/m"] = "/srv/other";
  // A location replaces the root and not the whole folder, so models/m is still appended:
  // /srv/other becomes /srv/other/models/m.
  EXPECT_EQ(cs::component_folder_path(layout, offer("m", "model")), "/srv/other/models/m");
  EXPECT_EQ(cs::find_component_location(layout, offer("m", "model")), "/srv/other");
  // The same id as an engine has the key "engines/m", which has no entry, so the lookup falls back
  // to the layout's root.
  EXPECT_EQ(cs::find_component_location(layout, offer("m", "engine")), root);
}

TEST(UpdateComponentLocations, ForgetsOnlyAnExistingEntry) {
  TempFolder temp;
  const fs::path data = temp / "data";
  const fs::path other = temp / "other";
  fs::create_directories(other);
  const std::string stored = R"({"revision":7,"root":")" + (temp / "root").string() +
                             R"(","locations":{"models/m":")" + other.string() + R"("}})";
  write_file(data / "component-storage.json", stored);
  auto record = prepare_storage_layout(data);
  ASSERT_TRUE(record) << error_text(record.error());

  // No entry: nothing is written and the revision stays.
  ASSERT_TRUE(update_component_locations(**record, offer("m", "engine")));
  // Compared byte for byte, so even rewriting the file with the same meaning would fail.
  EXPECT_EQ(read_file(data / "component-storage.json"), stored);
  EXPECT_EQ((*record)->layout()->revision, 7u);

  // The kind now matches the stored key "models/m", so the entry goes and the revision rises from
  // 7 to 8.
  ASSERT_TRUE(update_component_locations(**record, offer("m", "model")));
  auto layout = (*record)->layout();
  EXPECT_EQ(layout->revision, 8u);
  EXPECT_TRUE(layout->locations.empty());
  // Parses the file directly, without the folder checks of loading, to show that disk and memory
  // hold the same layout.
  auto on_disk = cs::parse_storage_layout_json(read_file(data / "component-storage.json"));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(*on_disk, *layout);
}

TEST(UpdateComponentLocations, RevisionAtItsLimitChangesNothing) {
  TempFolder temp;
  // One more than this maximum would wrap to 0, a revision that loading refuses as corrupt. The
  // update has to fail before it changes or writes anything.
  cs::Layout layout{std::numeric_limits<std::uint64_t>::max(),
                    temp.path().string(),
                    {{"engines/e", temp.path().string()}},
                    std::nullopt};
  StorageRecord record(temp.path(), layout);
  EXPECT_EQ(outcome(update_component_locations(record, offer("e", "engine"))),
            "STORAGE_UNAVAILABLE 500");
  EXPECT_EQ(record.layout(), layout);
  EXPECT_FALSE(fs::exists(temp / "component-storage.json"));
}

TEST(UpdateComponentLocations, FailedWriteKeepsTheLayoutInMemory) {
  TempFolder temp;
  const fs::path data = temp / "data";
  // With a file in place of the data directory, nothing can be written below it, so the update
  // fails at its write.
  write_file(data, "a file where the data directory should be");
  cs::Layout layout{3, temp.path().string(), {{"engines/e", temp.path().string()}}, std::nullopt};
  StorageRecord record(data, layout);
  EXPECT_EQ(outcome(update_component_locations(record, offer("e", "engine"))),
            "STORAGE_UNAVAILABLE 500");
  // Still revision 3 with its entry: the layout in memory may change only after the write has
  // succeeded, or it would run ahead of the disk.
  EXPECT_EQ(record.layout(), layout);
}

TEST(ResolveInside, AcceptsOnlyRealPathsInsideTheBase) {
  TempFolder temp;
  const fs::path base = temp / "base";
  write_file(base / "dir/file.txt", "x");
  write_file(base / "other.txt", "y");
  write_file(temp / "outside.txt", "z");
  fs::create_symlink(base / "other.txt", base / "link.txt");
  fs::create_directory_symlink(base / "dir", base / "dirlink");
  fs::create_directory_symlink(base, temp / "base-link");
  const std::string canonical_base = fs::canonical(base).string();

  struct Case {
    fs::path base;
    std::string relative;
    std::string expected;  // "ok <path>" or the error
  };
  // The base itself may be reached through a link, and the result is then the real path. Inside
  // the relative part a link is refused even when it stays within the base, and so are parent
  // steps, an empty path, a slash at the end, an absolute path and a Windows device name such as
  // CON. Well-formed paths that do not exist give 500, not 400.
  const std::vector<Case> cases = {
      {base, "dir/file.txt", "ok " + canonical_base + "/dir/file.txt"},
      {temp / "base-link", "dir/file.txt", "ok " + canonical_base + "/dir/file.txt"},
      {base, "dir", "ok " + canonical_base + "/dir"},
      {base, "../outside.txt", "INVALID_PATH 400"},
      {base, "dir/../other.txt", "INVALID_PATH 400"},
      {base, "", "INVALID_PATH 400"},
      {base, "dir/", "INVALID_PATH 400"},
      {base, "/etc/passwd", "INVALID_PATH 400"},
      {base, "CON.txt", "INVALID_PATH 400"},
      {base, "link.txt", "INVALID_PATH 400"},
      {base, "dirlink/file.txt", "INVALID_PATH 400"},
      {base, "missing.txt", "STORAGE_UNAVAILABLE 500"},
      {temp / "no-base", "x", "STORAGE_UNAVAILABLE 500"},
  };
  for (const Case& c : cases) {
    auto resolved = storage::resolve_inside(c.base, c.relative);
    EXPECT_EQ(resolved ? "ok " + resolved->string() : error_text(resolved.error()), c.expected)
        << c.base << " + " << c.relative;
  }
}

TEST(ResolveInside, RefusesLinkThatLeavesTheBase) {
  TempFolder temp;
  const fs::path base = temp / "base";
  fs::create_directories(base);
  // The name base-other begins with "base" on purpose: a check that only compared the beginning of
  // the path as text would take this file for one inside the base.
  write_file(temp / "base-other/secret", "s");
  fs::create_directory_symlink(temp / "base-other", base / "out");
  EXPECT_EQ(outcome(storage::resolve_inside(base, "out/secret")), "INVALID_PATH 400");
}

}  // namespace
}  // namespace korvel::server::component_storage

/*
 * Runs the atomic file replacement, the removal of its leftover temporaries, the creation of
 * private folders and the rename that never overwrites against real files in temporary folders.
 * The tests arrange a folder, make the call and then look at content, modes and remaining names,
 * since a failed call must leave no trace. Tables of cases cover the failures, the lookalike names
 * and the umasks. An observer hooked into the writer shows the order of its flushes and its
 * rename. The umask and the working directory belong to the whole process, so they are changed
 * through scope objects that cover just the part that needs them.
 */
#include "korvel/platform/files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "korvel/testing/files.hpp"
#include "test_support.hpp"

namespace korvel::platform {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// AtomicWriteStep and outside the unnamed one. Failed comparisons of step lists then print names.
inline void PrintTo(AtomicWriteStep step, std::ostream* out) {
  // Indexed by the enumerator's value: the names must keep the order of the enum, and a new step
  // needs a new entry here.
  constexpr const char* names[] = {"write", "sync_file", "rename", "sync_folder"};
  *out << names[static_cast<int>(step)];
}

namespace {

namespace fs = std::filesystem;
using korvel::testing::mode_of;
using korvel::testing::read_file;
using korvel::testing::TempFolder;
using korvel::testing::write_file;
using testing::CwdScope;
using testing::temporaries_in;
using testing::UmaskScope;

using namespace std::string_literals;

TEST(WriteFileAtomicTest, ReplacesContentWithPrivateFileAndNoTemporary) {
  TempFolder dir;
  const fs::path target = dir / "record.json";
  // The old content is the longer one, so overwriting it in place without truncation would leave
  // its tail behind "new".
  write_file(target, "old content that is longer than the new one");
  // Starting from 0644 shows that the new file does not take over the mode of the one it replaces.
  fs::permissions(target, fs::perms(0644));

  ASSERT_TRUE(write_file_atomic(target, "new"));

  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(mode_of(target), 0600);
  EXPECT_EQ(mode_of(dir.path()), 0700);
  EXPECT_TRUE(temporaries_in(dir.path()).empty());
}

TEST(WriteFileAtomicTest, ZeroLengthWriteGivesEmptyFile) {
  TempFolder dir;
  const fs::path target = dir / "empty";
  write_file(target, "something");

  ASSERT_TRUE(write_file_atomic(target, ""));

  EXPECT_TRUE(fs::is_regular_file(target));
  EXPECT_EQ(fs::file_size(target), 0u);
  EXPECT_EQ(mode_of(target), 0600);
}

TEST(WriteFileAtomicTest, KeepsBytesAsGiven) {
  TempFolder dir;
  // The s suffix keeps all seven bytes. As a plain C string the literal would end at its leading
  // NUL and the test would write nothing.
  const std::string bytes = "\0\xff\n\r\x80 \0"s;
  ASSERT_TRUE(write_file_atomic(dir / "binary", bytes));
  EXPECT_EQ(read_file(dir / "binary"), bytes);
}

// A link at the path is replaced by the new file; what it pointed to stays as it was.
TEST(WriteFileAtomicTest, ReplacesSymlinkItself) {
  TempFolder dir;
  write_file(dir / "real", "pointed to");
  fs::create_symlink("real", dir / "link");

  ASSERT_TRUE(write_file_atomic(dir / "link", "new"));

  EXPECT_FALSE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(read_file(dir / "link"), "new");
  EXPECT_EQ(read_file(dir / "real"), "pointed to");
}

// Links in the folder part are followed: the folder they name is the one made private.
TEST(WriteFileAtomicTest, ParentThroughSymlinkIsFollowed) {
  TempFolder dir;
  fs::create_directory(dir / "folder");
  fs::permissions(dir / "folder", fs::perms(0755));
  fs::create_directory_symlink("folder", dir / "alias");

  ASSERT_TRUE(write_file_atomic(dir / "alias" / "record.json", "x"));

  // The alias is still a link, while the change from 0755 to 0700 landed on the folder behind it.
  EXPECT_TRUE(fs::is_symlink(dir / "alias"));
  EXPECT_EQ(mode_of(dir / "folder"), 0700);
  EXPECT_EQ(read_file(dir / "folder" / "record.json"), "x");
}

TEST(WriteFileAtomicTest, RelativePathIsTakenFromWorkingDirectory) {
  TempFolder dir;
  fs::create_directory(dir / "data");
  // Declared after dir, so its destructor runs before that of the folder it points into.
  CwdScope cwd(dir.path());

  ASSERT_TRUE(write_file_atomic("data/settings.json", "{}"));

  EXPECT_EQ(read_file(dir / "data" / "settings.json"), "{}");
  EXPECT_EQ(mode_of(dir / "data"), 0700);
}

// One failing write: setup prepares the root, then path is written with the root as working
// directory. The kind, the number and the names left in the root must all match.
struct FailedWrite {
  const char* name;
  std::function<void(const fs::path& root)> setup;
  fs::path path;  // relative paths are taken from the root folder
  IoErrorKind kind;
  // Stays 0 for the kinds that carry no errno.
  int number;                              // errno, for kind os
  // Compared in listing order, which the file system does not specify; the rows here name at most
  // one entry.
  std::vector<std::string> entries_after;  // names in the root afterwards
};

TEST(WriteFileAtomicTest, FailuresLeaveNothingBehind) {
  const auto no_setup = [](const fs::path&) {};
  // The NUL rows expect an empty root, so the whole path is checked before the folder "a" is
  // created, even when the NUL is in the file name. A file in the parent's place gives EEXIST, the
  // same error create_private_dir_all gives for a path that is a file.
  const FailedWrite cases[] = {
      {"empty path", no_setup, "", IoErrorKind::other, 0, {}},
      {"root alone", no_setup, "/", IoErrorKind::other, 0, {}},
      {"slashes only", no_setup, "//", IoErrorKind::other, 0, {}},
      // The empty parent of a bare name cannot be opened or changed.
      {"bare file name", no_setup, "c.json", IoErrorKind::os, ENOENT, {}},
      {"NUL in folder part", no_setup, "a\0b/c.json"s, IoErrorKind::invalid_input, 0, {}},
      {"NUL in file name", no_setup, "a/c\0.json"s, IoErrorKind::invalid_input, 0, {}},
      {"parent is a file",
       [](const fs::path& root) { write_file(root / "file", "kept"); },
       "file/c.json",
       IoErrorKind::os,
       EEXIST,
       {"file"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    // Setup gets the absolute root and runs before the working directory changes, so it does not
    // depend on it.
    c.setup(dir.path());
    CwdScope cwd(dir.path());

    const auto result = write_file_atomic(c.path, "content");

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, c.kind);
    EXPECT_EQ(result.error().number, c.number);
    if (c.kind == IoErrorKind::other) {
      EXPECT_EQ(result.error().message(), "Invalid storage path");
    }
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator(dir.path()))
      entries.push_back(entry.path().filename().string());
    EXPECT_EQ(entries, c.entries_after);
  }
}

TEST(WriteFileAtomicTest, FailedRenameOntoFolderLeavesFolderUnchanged) {
  TempFolder dir;
  fs::create_directory(dir / "folder");
  write_file(dir / "folder" / "inside", "kept");

  const auto result = write_file_atomic(dir / "folder", "content");

  ASSERT_FALSE(result);
  // A file cannot be renamed over a folder, which the system reports as EISDIR. The temporary has
  // been written by then, so the check for leftovers below tests the clean-up after a late
  // failure.
  EXPECT_EQ(result.error(), IoError::from_errno(EISDIR));
  EXPECT_FALSE(result.error().storage_full());
  EXPECT_TRUE(fs::is_directory(dir / "folder"));
  EXPECT_EQ(read_file(dir / "folder" / "inside"), "kept");
  EXPECT_TRUE(temporaries_in(dir.path()).empty());
}

// Returns 0 when the descriptor cannot be examined; callers have to rule out 0 before they trust a
// comparison.
ino_t inode_of(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 ? info.st_ino : 0;
}

// Follows links, as stat does, and also gives 0 on failure.
ino_t inode_of(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

using Steps = std::vector<std::pair<AtomicWriteStep, ino_t>>;

// A crash must find either the old file or the whole new one: the content reaches the disk
// before the rename publishes it, and the rename is flushed with its folder afterwards.
TEST(WriteFileAtomicTest, FlushesTheTemporaryBeforeTheRenameAndTheFolderAfter) {
  TempFolder dir;
  const fs::path target = dir / "records" / "record.json";
  write_file(target, "old");
  Steps steps;
  {
    // The inode is read inside the callback, while the descriptor is open. Descriptor numbers can
    // be reused after closing, so keeping the number would identify nothing later.
    ScopedAtomicWriteObserver observer(
        [&](AtomicWriteStep step, int fd) { steps.emplace_back(step, inode_of(fd)); });
    ASSERT_TRUE(write_file_atomic(target, "new"));
  }
  const ino_t file = inode_of(target);
  const ino_t folder = inode_of(target.parent_path());
  // Without this check, failed lookups on both sides would compare equal as 0.
  ASSERT_NE(file, 0u);
  // A rename keeps the inode, so the temporary seen in the first two steps must be the file now
  // found at the target. The last two steps report the descriptor of the folder instead.
  EXPECT_EQ(steps, (Steps{{AtomicWriteStep::write, file},
                          {AtomicWriteStep::sync_file, file},
                          {AtomicWriteStep::rename, folder},
                          {AtomicWriteStep::sync_folder, folder}}));

  // A failed rename is not reported, nor is anything after it.
  steps.clear();
  // A folder at the target makes the rename fail after the temporary has been written and flushed,
  // so just those two steps are expected.
  fs::create_directory(dir / "records" / "folder");
  {
    ScopedAtomicWriteObserver observer(
        [&](AtomicWriteStep step, int) { steps.emplace_back(step, 0); });
    ASSERT_FALSE(write_file_atomic(dir / "records" / "folder", "content"));
  }
  EXPECT_EQ(steps, (Steps{{AtomicWriteStep::write, 0}, {AtomicWriteStep::sync_file, 0}}));

  // Nothing is reported once the scope has ended.
  steps.clear();
  ASSERT_TRUE(write_file_atomic(target, "newer"));
  EXPECT_TRUE(steps.empty());
}

enum class EntryKind { file, folder, link, fifo };

// An entry to create in the scanned folder, and whether the clean-up must take it away.
struct LeftoverCase {
  std::string name;
  EntryKind kind;
  bool removed;
};

// Only regular files named exactly like the writer's temporaries go; lookalike names, other
// kinds of entries, what links point to and the contents of sub-folders stay.
TEST(RemoveAtomicWriteTemporariesTest, RemovesOnlyTheWritersOwnTemporaries) {
  // A matching name is ".tmp" and exactly six ASCII letters or digits. The accented row has six
  // bytes after the prefix, two of them not ASCII, and its literal is split so that "12" is not
  // read as part of the hex escape. "Folder", "Link01" and "Fifo01" do match, so those entries are
  // kept for their kind alone.
  const LeftoverCase cases[] = {
      {".tmpAbC123", EntryKind::file, true},
      {".tmp000000", EntryKind::file, true},
      {".tmpzzzzzz", EntryKind::file, true},
      {".tmpAbC12", EntryKind::file, false},
      {".tmpAbC1234", EntryKind::file, false},
      {".tmpAbC-12", EntryKind::file, false},
      {".tmpAbC 12", EntryKind::file, false},
      {".tmpAb\xC3\xA9"
       "12",
       EntryKind::file, false},
      {".TMPAbC123", EntryKind::file, false},
      {"tmpAbC1234", EntryKind::file, false},
      {"x.tmpAbC12", EntryKind::file, false},
      {".tmp", EntryKind::file, false},
      {"record.json", EntryKind::file, false},
      {".tmpFolder", EntryKind::folder, false},
      {".tmpLink01", EntryKind::link, false},
      {".tmpFifo01", EntryKind::fifo, false},
  };
  TempFolder dir;
  const fs::path folder = dir / "records";
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directories(folder);
  fs::create_directories(elsewhere);
  // The link's target has a temporary's name too, in another folder.
  write_file(elsewhere / ".tmpTarget", "target");
  // This already creates .tmpFolder, which the folder row below accepts as existing. The file
  // inside has a matching name and would go if the clean-up descended into sub-folders.
  write_file(folder / ".tmpFolder" / ".tmpInside", "inside");
  for (const auto& c : cases) {
    const fs::path path = folder / c.name;
    switch (c.kind) {
      case EntryKind::file:
        write_file(path, c.name);
        break;
      case EntryKind::folder:
        fs::create_directories(path);
        break;
      case EntryKind::link:
        fs::create_symlink(elsewhere / ".tmpTarget", path);
        break;
      case EntryKind::fifo:
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        break;
    }
  }

  EXPECT_EQ(remove_atomic_write_temporaries(folder), 3u);

  for (const auto& c : cases) {
    std::error_code error;
    // symlink_status looks at the link itself and not at its target, and with the error code a
    // removed name reads as not found instead of throwing.
    EXPECT_EQ(fs::exists(fs::symlink_status(folder / c.name, error)), !c.removed) << c.name;
  }
  EXPECT_EQ(read_file(elsewhere / ".tmpTarget"), "target");
  EXPECT_EQ(read_file(folder / ".tmpFolder" / ".tmpInside"), "inside");
  // Nothing left to remove the second time.
  EXPECT_EQ(remove_atomic_write_temporaries(folder), 0u);
}

// A missing folder counts as zero removals and no error, so a clean-up can run before anything was
// ever written. A path that is a file gives ENOTDIR even though its name matches a temporary's.
TEST(RemoveAtomicWriteTemporariesTest, MissingFolderHoldsNothingAndAFileIsNoFolder) {
  TempFolder dir;
  EXPECT_EQ(remove_atomic_write_temporaries(dir / "missing"), 0u);
  write_file(dir / ".tmpAbC123", "a file, not a folder");
  EXPECT_EQ(remove_atomic_write_temporaries(dir / ".tmpAbC123"),
            std::unexpected(IoError::from_errno(ENOTDIR)));
  EXPECT_EQ(remove_atomic_write_temporaries("a\0b"s).error().kind, IoErrorKind::invalid_input);
}

// Concurrent writers each use their own temporary; all succeed and one of them wins whole.
TEST(WriteFileAtomicTest, ConcurrentWritersAllSucceed) {
  TempFolder dir;
  const fs::path target = dir / "shared.json";
  constexpr int kWriters = 4;
  constexpr int kWritesEach = 25;
  std::vector<std::string> contents;
  // Each content has its own letter and length, from 8192 to 8195 bytes, so a mixture or a cut-off
  // file equals none of them.
  for (int i = 0; i < kWriters; ++i)
    contents.push_back(std::string(8192 + i, char('a' + i)));
  // One slot per thread, so the counters need no lock.
  std::vector<int> failures(kWriters, 0);
  {
    // The jthreads join when this block ends, so the checks below run after all 100 writes.
    std::vector<std::jthread> writers;
    for (int i = 0; i < kWriters; ++i) {
      // i is captured by value because the loop changes it while the threads run; the rest is
      // captured by reference and outlives them.
      writers.emplace_back([&, i] {
        for (int n = 0; n < kWritesEach; ++n)
          if (!write_file_atomic(target, contents[i])) ++failures[i];
      });
    }
  }
  EXPECT_EQ(failures, std::vector<int>(kWriters, 0));
  EXPECT_NE(std::find(contents.begin(), contents.end(), read_file(target)), contents.end());
  EXPECT_TRUE(temporaries_in(dir.path()).empty());
}

// One call made under a given umask, with the modes expected on the paths it touched or created.
struct ModeCase {
  const char* name;
  mode_t umask;
  std::function<void(const fs::path& root)> setup;
  std::function<IoResult<void>(const fs::path& root)> act;
  std::vector<std::pair<fs::path, mode_t>> modes;  // relative to the root
};

// The file is always 0600 and the named folder 0700; ancestors created on the way keep
// 0777 less the umask.
TEST(PrivateModesTest, HoldUnderAnyUmask) {
  const auto no_setup = [](const fs::path&) {};
  // The mode is set explicitly because create_directory leaves it subject to the umask of the test
  // run.
  const auto existing_0755 = [](const fs::path& root) {
    fs::create_directory(root / "d");
    fs::permissions(root / "d", fs::perms(0755));
  };
  // These helpers return a callable that copies the path, since the argument is a temporary that
  // is gone before the case runs.
  const auto write_c = [](const fs::path& path) {
    return [path](const fs::path& root) { return write_file_atomic(root / path, "{}"); };
  };
  const auto dir_all = [](const fs::path& path) {
    return [path](const fs::path& root) { return create_private_dir_all(root / path); };
  };
  const auto dir_one = [](const fs::path& path) {
    return [path](const fs::path& root) { return create_private_dir(root / path); };
  };
  // Ancestors get 0777 less the umask: 0755 for 0022 and 0750 for 0027. Under 0277 even a folder
  // requested as 0700 starts as 0500, in which an ordinary user cannot create a file, so its mode
  // has to be set again after creation. For the same reason the 0277 rows create one level at
  // most.
  const ModeCase cases[] = {
      {"write, umask 0022, new ancestors",
       0022,
       no_setup,
       write_c("a/b/c.json"),
       {{"a", 0755}, {"a/b", 0700}, {"a/b/c.json", 0600}}},
      {"write, umask 0027, new ancestors",
       0027,
       no_setup,
       write_c("a/b/c.json"),
       {{"a", 0750}, {"a/b", 0700}, {"a/b/c.json", 0600}}},
      {"write, umask 0277, new parent",
       0277,
       no_setup,
       write_c("b/c.json"),
       {{"b", 0700}, {"b/c.json", 0600}}},
      {"write, umask 0277, existing 0755 parent",
       0277,
       existing_0755,
       write_c("d/c.json"),
       {{"d", 0700}, {"d/c.json", 0600}}},
      {"write, umask 0022, existing 0755 parent",
       0022,
       existing_0755,
       write_c("d/c.json"),
       {{"d", 0700}, {"d/c.json", 0600}}},
      {"dir_all, umask 0022",
       0022,
       no_setup,
       dir_all("a/b/c"),
       {{"a", 0755}, {"a/b", 0755}, {"a/b/c", 0700}}},
      {"dir_all, umask 0027",
       0027,
       no_setup,
       dir_all("a/b/c"),
       {{"a", 0750}, {"a/b", 0750}, {"a/b/c", 0700}}},
      {"dir_all, umask 0277", 0277, no_setup, dir_all("c"), {{"c", 0700}}},
      {"dir_all, existing 0755", 0022, existing_0755, dir_all("d"), {{"d", 0700}}},
      {"dir, umask 0022", 0022, no_setup, dir_one("c"), {{"c", 0700}}},
      {"dir, umask 0277", 0277, no_setup, dir_one("c"), {{"c", 0700}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    c.setup(dir.path());
    {
      // The mask covers the call alone: setup has run before it, and the modes are read after it
      // ends.
      UmaskScope mask(c.umask);
      ASSERT_TRUE(c.act(dir.path()));
    }
    for (const auto& [path, mode] : c.modes) {
      SCOPED_TRACE(path.string());
      EXPECT_EQ(mode_of(dir / path), mode);
    }
  }
}

TEST(CreatePrivateDirTest, Failures) {
  TempFolder dir;
  fs::create_directory(dir / "exists");
  write_file(dir / "file", "");
  // create_private_dir refuses an existing folder and does not create parents, whereas
  // create_private_dir_all accepts an existing folder and fails only where a file is in the way or
  // the path is empty. A file as the last part gives EEXIST, and one further up gives ENOTDIR.
  const struct {
    std::function<IoResult<void>()> act;
    IoError error;
  } cases[] = {
      {[&] { return create_private_dir(dir / "exists"); }, IoError::from_errno(EEXIST)},
      {[&] { return create_private_dir(dir / "missing" / "child"); }, IoError::from_errno(ENOENT)},
      {[&] { return create_private_dir(dir / "file"); }, IoError::from_errno(EEXIST)},
      {[&] { return create_private_dir_all(dir / "file" / "child"); },
       IoError::from_errno(ENOTDIR)},
      {[&] { return create_private_dir_all(dir / "file"); }, IoError::from_errno(EEXIST)},
      {[&] { return create_private_dir_all(""); }, IoError::from_errno(ENOENT)},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const auto result = cases[i].act();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), cases[i].error);
  }
  // Cut at the NUL, this would be the usable path "new", so a call that passed it on as a C string
  // would create that folder. The check after the loop rules this out.
  const fs::path with_nul = (dir / "new").string() + "\0x"s;
  for (const auto& result : {create_private_dir(with_nul), create_private_dir_all(with_nul)}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, IoErrorKind::invalid_input);
  }
  EXPECT_FALSE(fs::exists(dir / "new"));
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(RenameNoReplaceTest, MovesFileAndFolderToFreeName) {
  TempFolder dir;
  write_file(dir / "from", "moved");
  fs::create_directory(dir / "folder");
  write_file(dir / "folder" / "inside", "kept");

  ASSERT_TRUE(rename_no_replace(dir / "from", dir / "to"));
  ASSERT_TRUE(rename_no_replace(dir / "folder", dir / "relocated"));

  EXPECT_FALSE(fs::exists(dir / "from"));
  EXPECT_EQ(read_file(dir / "to"), "moved");
  EXPECT_FALSE(fs::exists(dir / "folder"));
  EXPECT_EQ(read_file(dir / "relocated" / "inside"), "kept");
}

TEST(RenameNoReplaceTest, FailuresLeaveBothNamesUnchanged) {
  TempFolder dir;
  write_file(dir / "from", "source");
  write_file(dir / "taken", "target");
  fs::create_directory(dir / "folder");
  // Up to its NUL this reads as "free", which must still not exist at the end.
  const fs::path nul_name = (dir / "free").string() + "\0x"s;
  const struct {
    const char* name;
    fs::path from;
    fs::path to;
    IoError error;
  } cases[] = {
      {"onto existing file", dir / "from", dir / "taken", IoError::from_errno(EEXIST)},
      {"onto existing folder", dir / "from", dir / "folder", IoError::from_errno(EEXIST)},
      {"missing source", dir / "absent", dir / "free", IoError::from_errno(ENOENT)},
      {"NUL in source", nul_name, dir / "free", IoError::fixed(IoErrorKind::invalid_input, {})},
      {"NUL in target", dir / "from", nul_name, IoError::fixed(IoErrorKind::invalid_input, {})},
  };
  // Kind and number are compared one by one, so the message text, left empty in the NUL rows,
  // plays no part.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = rename_no_replace(c.from, c.to);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, c.error.kind);
    EXPECT_EQ(result.error().number, c.error.number);
  }
  EXPECT_EQ(read_file(dir / "from"), "source");
  EXPECT_EQ(read_file(dir / "taken"), "target");
  // The source was not moved into the folder either, as the mv command would have done.
  EXPECT_TRUE(fs::is_empty(dir / "folder"));
  EXPECT_FALSE(fs::exists(dir / "free"));
}

}  // namespace
}  // namespace korvel::platform

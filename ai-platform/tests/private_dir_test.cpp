// A private folder made inside a safely opened parent: the names refused before anything is
// made, the error kinds kept, the mode, and a parent reached through a link refused.
#include "korvel/platform/private_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "korvel/testing/files.hpp"

namespace korvel::platform {
namespace {

namespace fs = std::filesystem;
using korvel::testing::TempFolder;

std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

// One case: what the parent holds before, the name, and what must come of it.
struct SubdirCase {
  std::string what;
  std::string name;
  std::optional<IoError> error;    // none: created with mode 0700
  std::vector<std::string> after;  // the parent's entries afterwards
  std::string existing = {};       // a file ("file") or folder ("folder") of that name
};

TEST(PrivateSubdir, NamesKindsAndModes) {
  const IoError invalid = IoError::fixed(IoErrorKind::other, kDirectoryNameInvalid);
  const IoError nul = IoError::fixed(IoErrorKind::invalid_input, kNulByte);
  const std::vector<SubdirCase> cases = {
      {"a plain name", "models2", std::nullopt, {"models2"}},
      {"three dots are a name", "...", std::nullopt, {"..."}},
      {"a non-ASCII letter, kept as given",
       "m\xc3\xb3"
       "delos",
       std::nullopt,
       {"m\xc3\xb3"
        "delos"}},
      {"a slash", "a/b", invalid, {}},
      {"a backslash", "a\\b", invalid, {}},
      {"empty", "", invalid, {}},
      {"one dot", ".", invalid, {}},
      {"two dots", "..", invalid, {}},
      {"a slash before a NUL", std::string("a/\0", 3), invalid, {}},
      {"a NUL byte", std::string("a\0b", 3), nul, {}},
      {"an existing file", "taken", IoError::from_errno(EEXIST), {"taken"}, "file"},
      {"an existing folder", "taken", IoError::from_errno(EEXIST), {"taken"}, "folder"},
  };
  const mode_t old = ::umask(022);
  for (const SubdirCase& c : cases) {
    TempFolder folder;
    if (c.existing == "file") korvel::testing::write_file(folder.path() / c.name, "content");
    if (c.existing == "folder") {
      fs::create_directory(folder.path() / c.name);
      korvel::testing::write_file(folder.path() / c.name / "inside", "content");
    }
    auto parent = open_directory_safely(folder.path());
    ASSERT_TRUE(parent) << c.what;
    const auto made = make_private_subdir(*parent, c.name);
    if (c.error) {
      ASSERT_FALSE(made) << c.what;
      EXPECT_EQ(made.error(), *c.error) << c.what;
    } else {
      ASSERT_TRUE(made) << c.what;
      struct stat info {};
      ASSERT_EQ(::lstat((folder.path() / c.name).c_str(), &info), 0) << c.what;
      EXPECT_TRUE(S_ISDIR(info.st_mode)) << c.what;
      EXPECT_EQ(info.st_mode & 07777, 0700U) << c.what;
    }
    EXPECT_EQ(entries(folder.path()), c.after) << c.what;
    // The existing entry is left as it was.
    if (c.existing == "file") {
      EXPECT_EQ(korvel::testing::read_file(folder.path() / c.name), "content") << c.what;
    }
    if (c.existing == "folder") {
      EXPECT_EQ(korvel::testing::read_file(folder.path() / c.name / "inside"), "content") << c.what;
    }
  }
  ::umask(old);
}

TEST(PrivateSubdir, RemovedParentIsNotFound) {
  TempFolder folder;
  fs::create_directory(folder.path() / "gone");
  auto parent = open_directory_safely(folder.path() / "gone");
  ASSERT_TRUE(parent);
  fs::remove(folder.path() / "gone");
  const auto made = make_private_subdir(*parent, "child");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), IoError::from_errno(ENOENT));
}

TEST(SafeDirectory, RefusesLinksAndRelativePaths) {
  TempFolder folder;
  fs::create_directory(folder.path() / "real");
  fs::create_directory_symlink(folder.path() / "real", folder.path() / "link");
  EXPECT_TRUE(open_directory_safely(folder.path() / "real"));
  // Linux says ENOTDIR for a link opened as a directory without following it.
  const auto linked = open_directory_safely(folder.path() / "link" / ".");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind, IoErrorKind::os);
  EXPECT_FALSE(open_directory_safely("relative/path"));
  EXPECT_FALSE(open_directory_safely(folder.path() / "missing"));
}

// Where an open folder is: its real path, still right after a folder above it was renamed,
// and not found once it was removed.
TEST(SafeDirectory, SubdirectoriesAndWhereTheyAre) {
  TempFolder folder;
  fs::create_directories(folder.path() / "a" / "b");
  fs::create_directory_symlink(folder.path() / "a", folder.path() / "link");
  korvel::testing::write_file(folder.path() / "file", "x");
  auto top = open_directory_safely(folder.path());
  ASSERT_TRUE(top);
  auto a = open_subdirectory_safely(*top, "a");
  ASSERT_TRUE(a);
  auto b = open_subdirectory_safely(*a, "b");
  ASSERT_TRUE(b);
  EXPECT_EQ(directory_path(*b).value(), fs::canonical(folder.path()) / "a" / "b");
  for (const char* refused : {"link", "file", "missing"})
    EXPECT_FALSE(open_subdirectory_safely(*top, refused)) << refused;
  EXPECT_EQ(open_subdirectory_safely(*top, std::string_view("a\0b", 3)).error().kind,
            IoErrorKind::invalid_input);

  fs::rename(folder.path() / "a", folder.path() / "moved");
  EXPECT_EQ(directory_path(*b).value(), fs::canonical(folder.path()) / "moved" / "b");
  fs::remove(folder.path() / "moved" / "b");
  EXPECT_EQ(directory_path(*b).error(), IoError::from_errno(ENOENT));
}

// The walk from "/" that opens every ancestor without following a link, and the directory
// opened relative to it; every descriptor close-on-exec.
TEST(SafeDirectory, WalkOfTheAncestors) {
  TempFolder folder;
  const fs::path base = fs::canonical(folder.path());
  fs::create_directories(base / "a" / "b");
  fs::create_directory_symlink(base / "a", base / "link");
  korvel::testing::write_file(base / "file", "x");
  const auto fixed = [](std::string_view text) { return IoError::fixed(IoErrorKind::other, text); };
  struct Case {
    std::string path;
    std::optional<IoError> error;  // none: opened
  };
  const std::string at = base.string();
  const Case cases[] = {
      {"", fixed(kDirectoryRelative)},
      {"var/lib", fixed(kDirectoryRelative)},
      {"/", fixed(kDirectoryUnsafe)},
      {"//", fixed(kDirectoryUnsafe)},
      {at + "/a/../a/b", fixed(kDirectoryUnsafe)},
      {at + "//a/./b/", std::nullopt},
      {at + "/a/b/..", std::nullopt},  // the last step is not walked; the open resolves it
      {at + "/link/b", IoError::from_errno(ENOTDIR)},
      {at + "/file/b", IoError::from_errno(ENOTDIR)},
      {at + "/file", IoError::from_errno(ENOTDIR)},
      {at + "/missing/b", IoError::from_errno(ENOENT)},
      {at + "/a/missing", IoError::from_errno(ENOENT)},
      {at + std::string("/a\0/b", 5), IoError::fixed(IoErrorKind::invalid_input, kNulByte)},
  };
  for (const Case& c : cases) {
    const auto opened = open_directory_safely(c.path);
    if (c.error) {
      ASSERT_FALSE(opened) << c.path;
      EXPECT_EQ(opened.error(), *c.error) << c.path;
    } else {
      ASSERT_TRUE(opened) << c.path;
      EXPECT_NE(::fcntl(opened->fd.get(), F_GETFD) & FD_CLOEXEC, 0) << c.path;
    }
  }
  // The chain: "/" and every ancestor that exists, and nothing for what is missing.
  const auto parts = std::distance(base.begin(), base.end());
  const auto chain = open_directory_chain(base / "a" / "missing" / "x" / "y");
  ASSERT_TRUE(chain);
  EXPECT_EQ(static_cast<long>(chain->size()), parts + 1);
  for (const auto& fd : *chain)
    EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(open_directory_chain(base / "link" / "b" / "c").error(), IoError::from_errno(ENOTDIR));
  EXPECT_TRUE(open_root_directory());
}

}  // namespace
}  // namespace korvel::platform

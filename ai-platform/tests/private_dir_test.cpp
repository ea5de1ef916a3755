// A private folder made inside a safely opened parent: the names refused before anything is
// made, the error kinds kept, the mode, and a parent reached through a link refused.
#include "korvel/platform/private_dir.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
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

TEST(PrivateSubdir, CreatesModeSevenHundred) {
  TempFolder folder;
  const mode_t old = ::umask(022);
  auto parent = open_directory_safely(folder.path());
  ASSERT_TRUE(parent);
  for (const std::string name : {"models2", "...", "módelos"}) {
    ASSERT_TRUE(make_private_subdir(*parent, name)) << name;
    struct stat info {};
    ASSERT_EQ(::stat((folder.path() / name).c_str(), &info), 0) << name;
    EXPECT_TRUE(S_ISDIR(info.st_mode)) << name;
    EXPECT_EQ(info.st_mode & 07777, 0700U) << name;
  }
  ::umask(old);
}

TEST(PrivateSubdir, RefusedNamesMakeNothing) {
  TempFolder folder;
  auto parent = open_directory_safely(folder.path());
  ASSERT_TRUE(parent);
  for (const std::string name : {"a/b", "a\\b", "", ".", ".."}) {
    const auto made = make_private_subdir(*parent, name);
    ASSERT_FALSE(made) << name;
    EXPECT_EQ(made.error().kind, IoErrorKind::other) << name;
    EXPECT_EQ(made.error().text, kDirectoryNameInvalid) << name;
  }
  const auto nul = make_private_subdir(*parent, std::string("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind, IoErrorKind::invalid_input);
  EXPECT_TRUE(entries(folder.path()).empty());
}

TEST(PrivateSubdir, ExistingEntryKeptAndKindKept) {
  TempFolder folder;
  korvel::testing::write_file(folder.path() / "taken", "content");
  auto parent = open_directory_safely(folder.path());
  ASSERT_TRUE(parent);
  const auto made = make_private_subdir(*parent, "taken");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), IoError::from_errno(EEXIST));
  EXPECT_EQ(korvel::testing::read_file(folder.path() / "taken"), "content");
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

}  // namespace
}  // namespace korvel::platform

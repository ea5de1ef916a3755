// The no-follow folder listing: each kind of entry typed without following links, a folder
// that is a link refused, and an entry that cannot be examined kept apart from one that
// can (the reader reports it, the whole listing fails on it).
#include "korvel/platform/folder_listing.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>

#include "korvel/testing/files.hpp"

namespace korvel::platform {
namespace {

namespace fs = std::filesystem;
using korvel::testing::TempFolder;
using Type = FolderEntry::Type;

TEST(FolderListing, TypesEveryEntryWithoutFollowingLinks) {
  TempFolder temp;
  korvel::testing::write_file(temp / "file", "x");
  fs::create_directory(temp / "folder");
  fs::create_directory_symlink(temp / "folder", temp / "link-to-folder");
  fs::create_symlink(temp / "missing", temp / "dangling");
  ASSERT_EQ(::mkfifo((temp / "fifo").c_str(), 0600), 0);

  const std::map<std::string, Type> expected{{"file", Type::file},
                                             {"folder", Type::folder},
                                             {"link-to-folder", Type::link},
                                             {"dangling", Type::link},
                                             {"fifo", Type::other}};
  const auto listed = list_folder(temp.path());
  ASSERT_TRUE(listed.has_value());
  std::map<std::string, Type> found;
  for (const FolderEntry& entry : *listed) {
    ASSERT_TRUE(entry.type.has_value()) << entry.name;
    found[entry.name] = *entry.type;
  }
  EXPECT_EQ(found, expected);

  // The reader gives the same entries one at a time, then none.
  auto reader = FolderReader::open(temp.path());
  ASSERT_TRUE(reader.has_value());
  std::size_t read = 0;
  for (;;) {
    auto entry = reader->next();
    ASSERT_TRUE(entry.has_value());
    if (!*entry) break;
    EXPECT_EQ(expected.at((*entry)->name), (*entry)->type.value());
    ++read;
  }
  EXPECT_EQ(read, expected.size());
  EXPECT_FALSE(reader->next().value().has_value());
}

TEST(FolderListing, RefusesWhatIsNoFolderOfItsOwn) {
  TempFolder temp;
  fs::create_directory(temp / "folder");
  fs::create_directory_symlink(temp / "folder", temp / "link");
  korvel::testing::write_file(temp / "file", "x");
  const struct {
    const char* name;
    int number;
  } cases[] = {{"link", ENOTDIR}, {"missing", ENOENT}, {"file", ENOTDIR}};
  for (const auto& c : cases) {
    EXPECT_EQ(list_folder(temp / c.name).error(), IoError::from_errno(c.number)) << c.name;
    EXPECT_EQ(FolderReader::open(temp / c.name).error(), IoError::from_errno(c.number)) << c.name;
  }
  EXPECT_TRUE(list_folder(temp / "folder").value().empty());
}

TEST(FolderListing, AnEntryThatCannotBeExaminedFailsOnlyTheWholeListing) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  TempFolder temp;
  korvel::testing::write_file(temp / "closed" / "file", "x");
  // Readable but not searchable: the names can be read, the entries not examined.
  fs::permissions(temp / "closed", fs::perms::owner_read, fs::perm_options::replace);
  auto reader = FolderReader::open(temp / "closed");
  ASSERT_TRUE(reader.has_value());
  auto entry = reader->next();
  ASSERT_TRUE(entry.has_value() && entry->has_value());
  EXPECT_EQ((*entry)->name, "file");
  EXPECT_EQ((*entry)->type.error(), IoError::from_errno(EACCES));
  EXPECT_EQ(list_folder(temp / "closed").error(), IoError::from_errno(EACCES));
}

}  // namespace
}  // namespace korvel::platform

// Root's file access in folders others could influence: one-name files opened, replaced and
// removed relative to a folder's descriptor, the ".update-" file of a failed replacement taken
// away, root-private and storage folders, the supported installation, and path comparison.
#include "korvel/updater/safe_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "korvel/testing/files.hpp"
#include "korvel/testing/results.hpp"

namespace korvel::updater {
namespace {

namespace fs = std::filesystem;
using korvel::testing::code_of;
using korvel::testing::mode_of;
using korvel::testing::read_file;
using korvel::testing::TempFolder;
using korvel::testing::write_file;

// The outcome as one text: "ok", the fixed code, or the errno's name for the few used here.
template <class T>
std::string code_of(const platform::IoResult<T>& result) {
  // A success carries no error, so it is answered before `error()` is touched.
  if (result) return "ok";
  const platform::IoError& error = result.error();
  // The updater's fixed codes travel as the text of an error of kind `other`, which lets one table
  // hold both "UPDATE_FILE_UNSAFE" and errno names as plain strings.
  if (error.kind == platform::IoErrorKind::other) return std::string(error.text);
  if (error.kind == platform::IoErrorKind::invalid_input) return "invalid input";
  switch (error.number) {
    case ENOENT:
      return "ENOENT";
    case ELOOP:
      return "ELOOP";
    case ENOTDIR:
      return "ENOTDIR";
    case EEXIST:
      return "EEXIST";
    default:
      // An errno without a name above keeps its number, so a test expecting one must build the
      // same "errno N" text, as the EISDIR check below does.
      return "errno " + std::to_string(error.number);
  }
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  // `directory_iterator` promises no order, so the names are sorted to make them comparable with a
  // fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

bool close_on_exec(int fd) {
  // On failure `fcntl` returns -1, which has every bit set including FD_CLOEXEC. Without the
  // `flags >= 0` test a bad descriptor would pass as close-on-exec.
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

TEST(SafeFiles, OpenFileInDirectory) {
  TempFolder dir;
  write_file(dir / "plain", "content");
  write_file(dir / "linked", "x");
  // The second name raises the link count of "linked" to 2. That is the only thing setting it
  // apart from "plain", so its row isolates the hard-link refusal.
  fs::create_hard_link(dir / "linked", dir / "second");
  fs::create_symlink(dir / "plain", dir / "symlink");
  fs::create_directory(dir / "folder");
  // A plain read-only open of a FIFO with no writer blocks, so an open that waited here would hang
  // the test rather than fail it.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  const auto folder = platform::open_directory_safely(dir.path());
  ASSERT_TRUE(folder);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "ok"},
      {"", "UPDATE_FILE_UNSAFE"},
      {".", "UPDATE_FILE_UNSAFE"},
      {"..", "UPDATE_FILE_UNSAFE"},
      {"folder/x", "UPDATE_FILE_UNSAFE"},
      {"a\\b", "UPDATE_FILE_UNSAFE"},
      {"linked", "UPDATE_FILE_LINKED"},
      {"symlink", "ELOOP"},
      {"folder", "UPDATE_FILE_UNSAFE"},
      {"pipe", "UPDATE_FILE_UNSAFE"},  // and it did not block
      {"missing", "ENOENT"},
      {std::string("pl\0ain", 6), "invalid input"},
  };
  // The last row's name is built with an explicit length of 6, so the NUL after "pl" stays inside
  // the string. Passed as a C string it would be cut to "pl" and come back as ENOENT instead of
  // "invalid input".
  for (const auto& [name, code] : cases) {
    const auto opened = open_file_in_directory(*folder, name);
    EXPECT_EQ(code_of(opened), code) << name;
    if (opened) {
      EXPECT_TRUE(close_on_exec(opened->get()));
      char byte = 0;
      // Reading one byte shows that the descriptor is open for reading and that it leads to a file
      // with content.
      EXPECT_EQ(::read(opened->get(), &byte, 1), 1);
    }
  }
}

TEST(SafeFiles, SubdirectoriesAndRemoval) {
  TempFolder dir;
  fs::create_directory(dir / "tls");
  // The link leads to a real folder beside it, so a refusal of "tls-link" comes from its being a
  // link and not from a bad destination.
  fs::create_directory_symlink(dir / "tls", dir / "tls-link");
  write_file(dir / "gone-soon", "x");
  const auto folder = platform::open_directory_safely(dir.path());
  ASSERT_TRUE(folder);
  EXPECT_EQ(code_of(open_subdirectory_in_directory(*folder, "tls")), "ok");
  EXPECT_EQ(code_of(open_subdirectory_in_directory(*folder, "..")), "UPDATE_DIRECTORY_UNSAFE");
  EXPECT_EQ(code_of(open_subdirectory_in_directory(*folder, "tls/..")), "UPDATE_DIRECTORY_UNSAFE");
  // Only the refusal is pinned here, not which error reports it.
  EXPECT_NE(code_of(open_subdirectory_in_directory(*folder, "tls-link")), "ok");
  EXPECT_EQ(code_of(open_subdirectory_in_directory(*folder, "missing")), "ENOENT");

  EXPECT_EQ(code_of(remove_file_in_directory(*folder, "gone-soon")), "ok");
  // The second removal finds nothing and still succeeds: a file already absent counts as removed,
  // so callers may repeat a removal.
  EXPECT_EQ(code_of(remove_file_in_directory(*folder, "gone-soon")), "ok");
  EXPECT_EQ(code_of(remove_file_in_directory(*folder, "../x")), "UPDATE_FILE_UNSAFE");
  // Linux answers `unlink` on a folder with EISDIR, which `code_of` has no name for, hence the
  // number in the text.
  EXPECT_EQ(code_of(remove_file_in_directory(*folder, "tls")), "errno " + std::to_string(EISDIR));
  // A link is removed as a name; what it points to stays.
  EXPECT_EQ(code_of(remove_file_in_directory(*folder, "tls-link")), "ok");
  EXPECT_TRUE(fs::is_directory(dir / "tls"));
}

TEST(SafeFiles, WriteAtomicallyReplacesWithOwnerAndMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files away needs root";
  TempFolder dir;
  write_file(dir / "settings.json", "old");
  const auto folder = platform::open_directory_safely(dir.path());
  ASSERT_TRUE(folder);
  // The mode is given as a whole `st_mode` value: 0100000 (regular file) + 04000 (set-user-ID) +
  // 0644. Only the 0644 may reach the new file.
  ASSERT_EQ(code_of(write_file_atomically_in_directory(*folder, "settings.json", "new", 1234, 998,
                                                       0104644)),
            "ok");
  EXPECT_EQ(read_file(dir / "settings.json"), "new");
  struct stat info {};
  ASSERT_EQ(::stat((dir / "settings.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 1234u);
  EXPECT_EQ(info.st_gid, 998u);
  // The mask 07777 keeps the set-user-ID, set-group-ID and sticky bits in view. With 0777 a file
  // left at 04644 would pass unnoticed.
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  // The temporary file took the target's name in the rename, so no other entry may remain.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
  EXPECT_EQ(code_of(write_file_atomically_in_directory(*folder, "a/b", "x", 0, 0, 0600)),
            "UPDATE_FILE_UNSAFE");
}

TEST(SafeFiles, FailedWriteLeavesTheOldFileAndNoTemporary) {
  TempFolder dir;
  write_file(dir / "target" / "inside", "x");  // a folder where the file should go
  write_file(dir / "kept", "old");
  const auto folder = platform::open_directory_safely(dir.path());
  ASSERT_TRUE(folder);
  // The rename over a folder fails after the temporary file was written.
  EXPECT_NE(code_of(write_file_atomically_in_directory(*folder, "target", "new", ::geteuid(),
                                                       ::getegid(), 0600)),
            "ok");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"kept", "target"}));
  // A folder removed under its handle: the temporary file cannot even be made.
  fs::create_directory(dir / "removed");
  // The open descriptor outlives the folder's removal, but Linux refuses to create entries in a
  // removed folder with ENOENT.
  const auto removed = platform::open_directory_safely(dir / "removed");
  ASSERT_TRUE(removed);
  fs::remove(dir / "removed");
  EXPECT_EQ(code_of(write_file_atomically_in_directory(*removed, "kept", "new", ::geteuid(),
                                                       ::getegid(), 0600)),
            "ENOENT");
  // The last write used the name "kept" too, so this also shows that it did not land in the parent
  // folder.
  EXPECT_EQ(read_file(dir / "kept"), "old");
}

TEST(SafeFiles, RootPrivateAndStorageFolders) {
  if (::geteuid() != 0) GTEST_SKIP() << "the owner checks need root";
  TempFolder dir;
  fs::create_directory(dir / "private");
  // Modes are set explicitly throughout because those from `create_directory` depend on the umask.
  fs::permissions(dir / "private", fs::perms::owner_all);
  fs::create_directory(dir / "shared");
  fs::permissions(dir / "shared", static_cast<fs::perms>(0750));
  fs::create_directory(dir / "others");
  // The mode becomes 0700 as for "private", so the foreign owner is the only reason left to refuse
  // this folder.
  ASSERT_EQ(::chown((dir / "others").c_str(), 1234, 0), 0);
  fs::permissions(dir / "others", fs::perms::owner_all);
  fs::create_directory_symlink(dir / "private", dir / "link");
  const std::vector<std::pair<fs::path, std::string>> private_cases = {
      {dir / "private", "ok"},
      {dir / "missing", "UPDATER_NOT_INSTALLED"},
      {dir / "shared", "UPDATE_STORAGE_UNSAFE"},
      {dir / "others", "UPDATE_STORAGE_UNSAFE"},
      {dir / "link", "UPDATE_STORAGE_UNSAFE"},
  };
  // A missing folder has a code of its own, which keeps "not installed" apart from "installed but
  // with the wrong owner, mode or type".
  for (const auto& [path, code] : private_cases)
    EXPECT_EQ(code_of(check_root_private_path(path)), code) << path;

  fs::create_directory(dir / "open");
  fs::permissions(dir / "open", static_cast<fs::perms>(0755));
  const std::vector<std::pair<fs::path, std::string>> storage_cases = {
      {dir / "private", "ok"},
      {dir / "new", "ok"},
      {dir / "open", "UPDATE_STORAGE_UNSAFE"},
      {dir / "link", "UPDATE_STORAGE_UNSAFE"},
      {dir / "link" / "below", "UPDATE_STORAGE_UNSAFE"},
      {dir / "no-parent" / "below", "UPDATE_STORAGE_UNSAFE"},
      {"relative", "UPDATE_STORAGE_UNSAFE"},
  };
  // Unlike the check above, this call creates the last folder of the path when it is missing
  // ("new"), but not a missing parent ("no-parent").
  for (const auto& [path, code] : storage_cases)
    EXPECT_EQ(code_of(ensure_storage_directory(path)), code) << path;
  EXPECT_EQ(mode_of(dir / "new"), 0700u);
  // "link" leads to "private", so following it for "link/below" would have left a folder here.
  EXPECT_FALSE(fs::exists(dir / "private" / "below"));
}

TEST(SafeFiles, SupportedInstallation) {
  if (::geteuid() != 0) GTEST_SKIP() << "the owner checks need root";
  TempFolder dir;
  // The folders above the program are given a known mode, so the later refusals come from the one
  // thing each step changes.
  fs::permissions(dir.path(), static_cast<fs::perms>(0755));
  const fs::path data = dir / "data";
  fs::create_directory(data);
  const fs::path folder = dir / "lib";
  write_file(folder / "korvel-ai-server", "#!/bin/sh\n");
  fs::permissions(folder, static_cast<fs::perms>(0755));
  fs::permissions(folder / "korvel-ai-server", static_cast<fs::perms>(0755));
  fs::create_symlink(folder / "korvel-ai-server", dir / "server-link");
  const fs::path executable = folder / "korvel-ai-server";
  // The last two arguments are the supported program and data folder, fixed for the whole test.
  // The first two are what is found in use, and vary.
  const auto check = [&](const fs::path& program, const fs::path& data_directory) {
    return code_of(check_supported_installation(program, data_directory, executable, data));
  };
  EXPECT_EQ(check(executable, data), "ok");
  // This path is "data/./", another spelling of the same folder, and is accepted like it.
  EXPECT_EQ(check(executable, data / "." / ""), "ok");
  EXPECT_EQ(check(executable, dir / "missing"), "UPDATE_DATA_DIRECTORY_UNSUPPORTED");
  EXPECT_EQ(check(executable, dir.path()), "UPDATE_DATA_DIRECTORY_UNSUPPORTED");
  // The link resolves to the supported program itself, yet a path that is not that program's own
  // is refused.
  EXPECT_EQ(check(dir / "server-link", data), "UPDATE_INSTALLATION_UNSAFE");
  EXPECT_EQ(check(dir / "missing", data), "UPDATE_INSTALLATION_UNSAFE");

  // From here each step spoils one property and puts it back before the next: 0775 lets the group
  // write the program, 0757 lets others write its folder, then comes a foreign owner. Skipping a
  // restore would let an earlier fault hide whether the next one is noticed.
  fs::permissions(executable, static_cast<fs::perms>(0775));
  EXPECT_EQ(check(executable, data), "UPDATE_INSTALLATION_UNSAFE");
  fs::permissions(executable, static_cast<fs::perms>(0755));
  fs::permissions(folder, static_cast<fs::perms>(0757));
  EXPECT_EQ(check(executable, data), "UPDATE_INSTALLATION_UNSAFE");
  fs::permissions(folder, static_cast<fs::perms>(0755));
  ASSERT_EQ(::chown(executable.c_str(), 1234, 0), 0);
  EXPECT_EQ(check(executable, data), "UPDATE_INSTALLATION_UNSAFE");
  ASSERT_EQ(::chown(executable.c_str(), 0, 0), 0);
  // Owner and modes are right again, so only the link count of 2 can cause this refusal. It comes
  // last and needs no undoing.
  fs::create_hard_link(executable, dir / "second");
  EXPECT_EQ(check(executable, data), "UPDATE_INSTALLATION_UNSAFE");
}

TEST(SafeFiles, PathsEqual) {
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"/a/./b", "/a/b", true},  {"/a//b/", "/a/b", true}, {"/a/../b", "/b", false},
      {"a/b", "/a/b", false},    {"./a", "a", false},      {"/", "//", true},
      {"/a/b", "/a/b/c", false},
  };
  // Repeated and trailing slashes and an inner "." do not count. A ".." stays as written, because
  // "/a/../b" is not "/b" when "a" is a symbolic link, and the comparison has only the text. A
  // leading "./" counts as a difference.
  for (const auto& [a, b, equal] : cases)
    EXPECT_EQ(paths_equal(a, b), equal) << a << " vs " << b;
}

}  // namespace
}  // namespace korvel::updater

// The `--snapshot-common` body on real files: the program-file backup with the installed
// server's version beside it (asked of the installed program itself), null without a server,
// and a backup path that exists refused before anything is made.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "korvel/testing/files.hpp"
#include "service/previous_version.hpp"

namespace korvel::updater {
namespace {

namespace fs = std::filesystem;
using korvel::testing::read_file;
using korvel::testing::TempFolder;
using korvel::testing::write_file;

TEST(SnapshotPreviousVersion, BackupWithTheInstalledVersion) {
  if (::geteuid() != 0) GTEST_SKIP() << "the mode is root's";
  TempFolder dir;
  const fs::path install = dir / "install";
  const fs::path state = dir / "state";
  struct Case {
    std::string name;
    std::string server;  // the installed server's script; empty for none
    std::string code;
    std::string previous;  // previous-version.json
  };
  const Case cases[] = {
      {"a server", "#!/bin/sh\necho ' 1.0.4'\n", "ok", "\"1.0.4\""},
      {"no server", "", "ok", "null"},
      {"a server that answers no version", "#!/bin/sh\necho 1.0\n", "UPDATE_VERSION_INVALID",
       "(no file)"},
      {"a server that fails", "#!/bin/sh\nexit 3\n", "UPDATE_INSTALLED_VERSION_UNAVAILABLE",
       "(no file)"},
  };
  for (const Case& c : cases) {
    std::error_code ignored;
    fs::remove_all(install, ignored);
    write_file(install / "korvel-ai-updater", "updater");
    if (!c.server.empty()) {
      write_file(install / "korvel-ai-server", c.server);
      fs::permissions(install / "korvel-ai-server", fs::perms(0755));
    }
    const fs::path backup = dir / ("backup " + c.name);
    const auto result = snapshot_previous_version(install, backup, state);
    EXPECT_EQ(result ? "ok" : result.error().code, c.code) << c.name;
    EXPECT_EQ(read_file(backup / "previous-version.json"), c.previous) << c.name;
    EXPECT_EQ(read_file(backup / "chat-3"), "updater") << c.name;
    EXPECT_EQ(korvel::testing::mode_of(backup) & 0777, 0700u) << c.name;
    EXPECT_EQ(korvel::testing::mode_of(state) & 0777, 0700u) << c.name;
  }

  // A second snapshot into the same path changes nothing there.
  const fs::path backup = dir / "backup a server";
  write_file(install / "korvel-ai-updater", "updater 2");
  const auto again = snapshot_previous_version(install, backup, state);
  EXPECT_EQ(again ? "ok" : again.error().code, "UPDATE_BACKUP_EXISTS");
  EXPECT_EQ(read_file(backup / "chat-3"), "updater");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  const auto dangling = snapshot_previous_version(install, dir / "dangling", state);
  EXPECT_EQ(dangling ? "ok" : dangling.error().code, "UPDATE_STORAGE_UNSAFE");
}

}  // namespace
}  // namespace korvel::updater

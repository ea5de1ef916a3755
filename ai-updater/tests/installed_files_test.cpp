// Root's view of the updater's own folders: a private folder made ready without following a
// link, and config.json read only when it and its folder are root's alone.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "korvel/testing/files.hpp"
#include "korvel/testing/results.hpp"
#include "korvel/updater/config.hpp"
#include "korvel/updater/private_directory.hpp"

namespace korvel::updater {
namespace {

namespace fs = std::filesystem;
using korvel::testing::code_of;
using korvel::testing::mode_of;
using korvel::testing::TempFolder;
using korvel::testing::write_file;

// The folders, link and file are made first and shared by all the cases, so a case must not spoil
// what a later one uses.
TEST(EnsurePrivateDirectory, CreatesOrTightensAndRefusesLinks) {
  TempFolder dir;
  fs::create_directories(dir / "open");
  // Starts at 0777, so the 0700 expected below can only come from the call tightening it.
  fs::permissions(dir / "open", fs::perms::all);
  fs::create_directories(dir / "real");
  fs::create_symlink(dir / "real", dir / "link");
  write_file(dir / "file", "x");
  struct Case {
    std::string name;
    fs::path path;
    std::string code;
  };
  // fs::path keeps the ".." step when the parts are joined, so the function receives it as
  // written. A plain file in the way gets a different code from a link.
  const Case cases[] = {
      {"new, with its parents", dir / "a" / "b" / "firewall", "ok"},
      {"existing and open to all", dir / "open", "ok"},
      {"a link in its place", dir / "link", "UPDATE_STORAGE_UNSAFE"},
      {"a link on the way", dir / "link" / "firewall", "UPDATE_STORAGE_UNSAFE"},
      {"a dot-dot step", dir / "real" / ".." / "x", "UPDATE_STORAGE_UNSAFE"},
      {"relative", "relative/firewall", "UPDATE_STORAGE_UNSAFE"},
      {"a file in its place", dir / "file", "UPDATE_STORAGE_UNAVAILABLE"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(code_of(ensure_private_directory(c.path)), c.code) << c.name;
    if (c.code == "ok") {
      // Masked to the nine permission bits. Refused paths are left out, as they may not exist or
      // may be links.
      EXPECT_EQ(mode_of(c.path) & 0777, 0700u) << c.name;
    }
  }
  // The refusal alone would not show that nothing was made through the link before it was noticed.
  EXPECT_FALSE(fs::exists(dir / "real" / "firewall"));
}

TEST(LoadUpdaterConfig, OnlyRootsPrivateFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "the owner checks need root";
  const std::string document =
      R"({"server_executable":"/usr/lib/korvel-ai-server/korvel-ai-server",)"
      R"("data_directory":"/var/lib/korvel-ai-server","server_uid":998,"server_gid":997})";
  // Each change gets a correctly installed folder and spoils one thing, so the expected code has
  // one cause.
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;
    std::string code;
  };
  // If the chown in the owner case failed, the file would stay root's and load as "ok", so the
  // ignored result still shows up as a failed case.
  const Case cases[] = {
      {"as installed", [](const fs::path&) {}, "ok"},
      {"folder open to others", [](const fs::path& d) { ::chmod(d.c_str(), 0755); },
       "UPDATE_STORAGE_UNSAFE"},
      {"file readable by the group",
       [](const fs::path& d) { ::chmod((d / "config.json").c_str(), 0640); },
       "UPDATE_STORAGE_UNSAFE"},
      {"file owned by another user",
       [](const fs::path& d) { (void)::chown((d / "config.json").c_str(), 65534, 65534); },
       "UPDATE_STORAGE_UNSAFE"},
      {"file a link",
       [&](const fs::path& d) {
         // Moved aside first to free the name. The target keeps its owner and its 0600 mode, so
         // only the link can cause the refusal.
         fs::rename(d / "config.json", d / "real.json");
         fs::create_symlink(d / "real.json", d / "config.json");
       },
       "UPDATE_STORAGE_UNSAFE"},
      {"file with a second name",
       [](const fs::path& d) { fs::create_hard_link(d / "config.json", d / "second"); },
       "UPDATE_CONFIG_INVALID"},
      {"no file", [](const fs::path& d) { fs::remove(d / "config.json"); },
       "UPDATER_NOT_INSTALLED"},
      {"not a config", [](const fs::path& d) { write_file(d / "config.json", "{}"); },
       "UPDATE_CONFIG_INVALID"},
  };
  // A new parent folder for each case keeps one change from reaching the next.
  for (const Case& c : cases) {
    TempFolder parent;
    const fs::path state = parent / "korvel-ai-updater";
    fs::create_directory(state);
    ::chmod(state.c_str(), 0700);
    // Folder and file get explicit modes, so the result does not depend on the umask. The change
    // must come after them, or they would undo it.
    write_file(state / "config.json", document);
    ::chmod((state / "config.json").c_str(), 0600);
    c.change(state);
    const auto loaded = load_updater_config(state);
    EXPECT_EQ(loaded ? "ok" : loaded.error().code, c.code) << c.name;
    if (loaded) {
      EXPECT_EQ(loaded->server_uid, 998u);
    }
  }
  // Here the folder itself is absent, and the code is the same as for a missing config.json.
  EXPECT_EQ(load_updater_config("/nonexistent/korvel-ai-updater").error().code,
            "UPDATER_NOT_INSTALLED");
}

}  // namespace
}  // namespace korvel::updater

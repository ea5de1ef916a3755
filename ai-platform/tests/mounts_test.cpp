// Mount points and volumes from fixture mount tables and udev files, and from a table the
// kernel wrote for a mount whose name holds a blank.
#include "korvel/platform/mounts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvel/testing/files.hpp"
#include "korvel/testing/run_program.hpp"

namespace korvel::platform {
namespace {

namespace fs = std::filesystem;
using korvel::testing::TempFolder;
using korvel::testing::write_file;

// A mountinfo line for `point` on device `device`.
std::string line(const std::string& device, const std::string& point) {
  return "36 35 " + device + " / " + point + " rw,noatime shared:1 - ext4 /dev/x rw\n";
}

TEST(MountField, Unescape) {
  struct Case {
    std::string field;
    std::optional<std::string> decoded;
  };
  const std::vector<Case> cases = {
      {"/mnt/my\\040disk", "/mnt/my disk"},
      {"/a\\134b", "/a\\b"},
      {"/tab\\011x", "/tab\tx"},
      {"/plain", "/plain"},
      {"/bad\\400", std::nullopt},
      {"/bad\\08x", std::nullopt},
      {"/end\\", std::nullopt},
      {"/short\\04", std::nullopt},
      {"/latin\\351", std::nullopt},  // a lone 0xe9 is not UTF-8
      {"/utf8\\303\\251", "/utf8\xc3\xa9"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(unescape_mount_field(c.field), c.decoded) << c.field;
}

class Mounts : public ::testing::Test {
 protected:
  MountSources sources() const { return {dir / "mountinfo", dir / "udev"}; }
  void table(const std::string& text) { write_file(dir / "mountinfo", text); }

  TempFolder dir;
};

TEST_F(Mounts, ListSortedUniqueAbsoluteDecodable) {
  table(line("8:1", "/home") + line("0:52", "/") + line("8:1", "/home") +
        line("8:2", "/mnt/my\\040disk") + line("8:3", "relative") + line("8:4", "/bad\\400") +
        "short line only\n" + line("8:5", "/B") + line("8:6", "/a"));
  EXPECT_EQ(list_mounts(sources()),
            (std::vector<std::string>{"/", "/B", "/a", "/home", "/mnt/my disk"}));
}

TEST_F(Mounts, ListFallsBackToRootOnlyWhenUnreadable) {
  EXPECT_EQ(list_mounts(sources()), std::vector<std::string>{"/"});
  table("not utf-8 \xff\n");
  EXPECT_EQ(list_mounts(sources()), std::vector<std::string>{"/"});
  table("no usable line\n");
  EXPECT_EQ(list_mounts(sources()), std::vector<std::string>{});
}

TEST_F(Mounts, ListReadsOnly32768Lines) {
  std::string text;
  for (int i = 0; i < 32768; ++i)
    text += line("8:1", "/m");
  text += line("8:1", "/late");
  table(text);
  EXPECT_EQ(list_mounts(sources()), std::vector<std::string>{"/m"});
}

TEST_F(Mounts, VolumeByWholeComponentsWithLabels) {
  const fs::path root = dir / "tree";
  fs::create_directories(root / "home/user/models");
  fs::create_directories(root / "homework");
  fs::create_directories(root / "data/x");
  fs::create_directory_symlink(root / "home/user", root / "link");
  const std::string r = root.string();
  table(line("0:52", "/") + line("8:1", r + "/home") + line("8:2", r + "/data") +
        line("8:3", r + "/data"));
  write_file(dir / "udev/b8:1", "S:disk/by-label/Models\nE:ID_FS_LABEL=Models\nE:X=1\n");
  write_file(dir / "udev/b8:3", "E:ID_FS_LABEL=\n");

  auto home = volume_of_path(root / "home/user/models", sources());
  ASSERT_TRUE(home);
  EXPECT_EQ(*home, (MountVolume{r + "/home", "Models", "Models (" + r + "/home)"}));
  // Through a link and "..": the canonical path decides.
  EXPECT_EQ(volume_of_path(root / "link/../user/models", sources()), home);

  auto work = volume_of_path(root / "homework", sources());
  ASSERT_TRUE(work);
  EXPECT_EQ(work->mount_path, "/");
  EXPECT_FALSE(work->label);  // no udev file b0:52
  EXPECT_EQ(work->display_name, "/");

  // The later of two mounts on one point; its empty label counts as none.
  auto data = volume_of_path(root / "data/x", sources());
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, (MountVolume{r + "/data", std::nullopt, r + "/data"}));

  EXPECT_FALSE(volume_of_path(root / "missing", sources()));
}

TEST_F(Mounts, VolumeLabelOnlyForDeviceNumbers) {
  // A device text with other characters never names a udev file.
  table(line("../b8:1", "/"));
  write_file(dir / "b8:1", "E:ID_FS_LABEL=Escaped\n");
  write_file(dir / "udev/b8:1", "E:ID_FS_LABEL=Models\n");
  auto volume = volume_of_path(dir.path(), sources());
  ASSERT_TRUE(volume);
  EXPECT_FALSE(volume->label);
}

TEST_F(Mounts, VolumeWithoutTable) {
  EXPECT_FALSE(volume_of_path(dir.path(), sources()));
}

// The kernel's own escaping: a tmpfs on a folder named with a blank, in a private mount
// namespace, seen through the table that namespace's kernel view writes.
TEST_F(Mounts, KernelEscapesBlank) {
  const fs::path point = dir / "my disk";
  fs::create_directory(point);
  auto run = korvel::testing::run_program(
      "/usr/bin/unshare",
      {"-m", "--propagation", "private", "sh", "-c",
       "mount -t tmpfs korvel-test \"$0\" && cat /proc/self/mountinfo", point.string()});
  if (run.exit_code != 0) GTEST_SKIP() << "no private mount namespace here: " << run.err;
  write_file(dir / "mountinfo", run.out);
  EXPECT_NE(run.out.find("my\\040disk"), std::string::npos);
  const auto mounts = list_mounts(sources());
  EXPECT_NE(std::find(mounts.begin(), mounts.end(), point.string()), mounts.end());
  auto volume = volume_of_path(point, sources());
  ASSERT_TRUE(volume);
  EXPECT_EQ(volume->mount_path, point.string());
}

}  // namespace
}  // namespace korvel::platform

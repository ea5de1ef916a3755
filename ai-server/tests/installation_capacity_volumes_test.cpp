// The assessment against real file systems through capacity_helper: a volume whose free space
// is exactly the peak or one byte short, two volumes, and folders another user cannot
// measure (root measures everything).
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "capacity_fixture.hpp"
#include "korvel/platform/mounts.hpp"
#include "korvel/server/installation/capacity.hpp"
#include "korvel/testing/files.hpp"
#include "korvel/testing/helper_program.hpp"
#include "korvel/testing/run_program.hpp"

namespace korvel::server::installation {
namespace {

namespace fs = std::filesystem;
using namespace korvel::testing::capacity;
using korvel::testing::ProgramRun;
using korvel::testing::run_program;
using korvel::testing::TempFolder;
using korvel::testing::write_file;

// Runs the helper as the user of the test itself, which for these tests is expected to be root.
ProgramRun helper(const std::string& mode, const fs::path& path) {
  return run_program(KORVEL_SERVER_CAPACITY_HELPER, {mode, path.string()});
}

// Drops to user and group 65534 before the helper starts. The supplementary groups are cleared
// too, since inherited ones could still open a folder that the other user must not enter. Changing
// the user needs root, so without it the callers' check of the exit code fails.
ProgramRun helper_as_nobody(const std::string& mode, const fs::path& path) {
  return run_program("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups",
                                          KORVEL_SERVER_CAPACITY_HELPER, mode, path.string()});
}

TEST(CapacityBudget, FreeSpaceExactlyThePeakSufficesOneByteShortDoesNot) {
  TempFolder temp;
  const ProgramRun run = helper("budget", temp.path());
  // The helper has its own exit code for a machine where the case cannot be set up; its output
  // then becomes the reason shown for the skip.
  if (run.exit_code == korvel::testing::kExitSkip) GTEST_SKIP() << run.out;
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  // Each of the three cache states is tried at both sizes. Free space equal to the peak is enough,
  // so the comparison has to let equality through, and a single missing byte turns the status to
  // insufficient.
  EXPECT_EQ(run.out,
            "package exact: sufficient null volumes=1 available_is_free_space=1\n"
            "package short: insufficient INSTALLATION_SPACE_REQUIRED volumes=1 "
            "available_is_free_space=1\n"
            "partial exact: sufficient null volumes=1 available_is_free_space=1\n"
            "partial short: insufficient INSTALLATION_SPACE_REQUIRED volumes=1 "
            "available_is_free_space=1\n"
            "complete exact: sufficient null volumes=1 available_is_free_space=1\n"
            "complete short: insufficient INSTALLATION_SPACE_REQUIRED volumes=1 "
            "available_is_free_space=1\n");
}

// Volumes are listed by their device key as text; their ids count in the order first met.
TEST(CapacityVolumes, TwoFileSystemsGiveTwoVolumesInDeviceKeyOrder) {
  TempFolder temp;
  const ProgramRun run = helper("two-volumes", temp.path());
  if (run.exit_code == korvel::testing::kExitSkip) GTEST_SKIP() << run.out;
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;

  // Device numbers change from run to run, so the helper prints them on its first line and the
  // expected order is worked out from them.
  const std::string devices = run.out.substr(0, run.out.find('\n') + 1);
  const std::size_t a_at = devices.find("a=") + 2, b_at = devices.find(" b=");
  const std::string a_key = "dev:" + devices.substr(a_at, b_at - a_at);
  // Skips the three characters of " b=" and drops the line feed. For a first line "a=51 b=7", b_at
  // is 4 and the size with its line feed is 9, so the length is 9 - 4 - 4 = 1 and the key is
  // "dev:7".
  const std::string b_key = "dev:" + devices.substr(b_at + 3, devices.size() - b_at - 4);
  ASSERT_NE(a_key, b_key) << devices;
  // Compared as text and not as numbers: "dev:51" comes before "dev:7".
  const bool a_first = a_key < b_key;

  const std::string a = (temp / "a").string(), b = (temp / "b").string();
  // 100 bytes installed plus the reserve of 1056768 make 1056868. The model is met before its
  // download cache, so it keeps the name volume-1 wherever it is listed.
  const std::string model_on_b =
      "volume-1 sufficient null peak=1056868 available=known mount=" + b +
      " roles=model_installation installed=100 temporary=0 reserve=1056768\n"
      "  model_installation " +
      b + "/store/models/m exists=false mount=" + b + "\n";
  // The cache's volume needs the 100 bytes of the download and no reserve; the reserve goes with
  // the installed component.
  const std::string downloads_on_a =
      "volume-2 sufficient null peak=100 available=known mount=" + a +
      " roles=download_cache installed=0 temporary=100 reserve=0\n"
      "  download_cache " +
      a + "/root/downloads exists=true mount=" + a + "\n";
  // The second plan has model and downloads on one file system, so both parts meet in one peak:
  // 1056868 + 100 = 1056968.
  const std::string model_and_downloads_on_a =
      "volume-1 sufficient null peak=1056968 available=known mount=" + a +
      " roles=model_installation,download_cache installed=100 temporary=100 reserve=1056768\n"
      "  model_installation " +
      a + "/root/models/n exists=false mount=" + a +
      "\n"
      "  download_cache " +
      a + "/root/downloads exists=true mount=" + a + "\n";
  const std::string reused_engine_on_b =
      "volume-2 not_required null peak=0 available=known mount=" + b +
      " roles=reused_engine installed=0 temporary=0 reserve=0\n"
      "  reused_engine " +
      b + "/store/engines/e exists=false mount=" + b + "\n";
  // The totals are the same for both plans, because spreading the bytes over two volumes does not
  // change their sum.
  const std::string whole =
      "sufficient null peak=1056968 missing=100 resume=0 reusable=0 installed=100 "
      "temporary=100 reserve=1056768\n";
  EXPECT_EQ(run.out, devices + whole +
                         (a_first ? downloads_on_a + model_on_b : model_on_b + downloads_on_a) +
                         whole +
                         (a_first ? model_and_downloads_on_a + reused_engine_on_b
                                  : reused_engine_on_b + model_and_downloads_on_a));
}

// The totals of both cases below. Installed, temporary and reserve are known from the offer; peak
// and missing depend on the state of the cache file and are null.
std::string unknown_whole() {
  return "unknown STORAGE_MEASUREMENT_UNAVAILABLE peak=null missing=null resume=0 reusable=0 "
         "installed=100 temporary=100 reserve=1056768\n";
}

TEST(CapacityUnmeasurable, FolderTheServerCannotEnterLeavesEverythingUnknown) {
  TempFolder temp;
  // The other user must get as far as "locked", so that this folder and not the one above it is
  // what stops the measurement.
  fs::permissions(temp.path(), fs::perms(0755));
  const fs::path data = temp / "locked" / "data";
  fs::create_directories(data / "models");
  fs::create_directories(data / "downloads");
  fs::permissions(temp / "locked", fs::perms(0700));

  const ProgramRun run = helper_as_nobody("assess", data);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  const std::string d = data.string();
  // The paths are shown, because the layout is known and just the disk cannot be looked at. With
  // no device to group them by, the two locations stay on separate volumes.
  EXPECT_EQ(run.out,
            unknown_whole() +
                "volume-1 unknown STORAGE_MEASUREMENT_UNAVAILABLE peak=1056868 available=null "
                "mount=null roles=model_installation installed=100 temporary=0 "
                "reserve=1056768\n"
                "  model_installation " +
                d +
                "/models/m exists=null mount=null\n"
                "volume-2 unknown STORAGE_MEASUREMENT_UNAVAILABLE peak=null available=null "
                "mount=null roles=download_cache installed=0 temporary=100 reserve=0\n"
                "  download_cache " +
                d + "/downloads exists=null mount=null\n");
}

// A complete cache file that cannot be read is not credited; root, who can read it, gets it
// credited from the same folder.
TEST(CapacityUnmeasurable, CacheFileTheServerCannotReadIsUnknown) {
  TempFolder temp;
  fs::permissions(temp.path(), fs::perms(0755));
  const fs::path data = temp / "data";
  fs::create_directories(data / "models");
  const std::string content(100, 'a');
  // The name has to be the one the helper's own offer looks for; reusable=100 in the run as root
  // shows that it is.
  const fs::path cache =
      data / "downloads" / cache_name(files_offer("m", {}), base::crypto::sha256_hex(content));
  write_file(cache, content);
  // Set explicitly so that the umask of the test run does not decide whether the other user gets
  // through to the file.
  for (const fs::path& folder : {data, data / "models", data / "downloads"})
    fs::permissions(folder, fs::perms(0755));
  // The file can still be found and its size seen through the open folders, but its bytes cannot
  // be read, so its digest stays unchecked.
  fs::permissions(cache, fs::perms(0600));

  const auto volume = platform::volume_of_path(temp.path());
  ASSERT_TRUE(volume);
  const std::string m = volume->mount_path, d = data.string();
  const std::string locations =
      " roles=model_installation,download_cache installed=100 temporary=100 reserve=1056768\n"
      "  model_installation " +
      d + "/models/m exists=false mount=" + m +
      "\n"
      "  download_cache " +
      d + "/downloads exists=true mount=" + m + "\n";

  const ProgramRun as_nobody = helper_as_nobody("assess", data);
  ASSERT_EQ(as_nobody.exit_code, 0) << as_nobody.out << as_nobody.err;
  // Free space and mount are known here, unlike behind the locked folder. The peak alone is null,
  // and that is enough to make the status unknown.
  EXPECT_EQ(as_nobody.out, unknown_whole() +
                               "volume-1 unknown STORAGE_MEASUREMENT_UNAVAILABLE peak=null "
                               "available=known mount=" +
                               m + locations);

  const ProgramRun as_root = helper("assess", data);
  ASSERT_EQ(as_root.exit_code, 0) << as_root.out << as_root.err;
  // With the file credited the download drops out of the peak: 100 + 1056768 = 1056868. The
  // declared temporary bytes stay at 100.
  EXPECT_EQ(as_root.out,
            "sufficient null peak=1056868 missing=0 resume=0 reusable=100 installed=100 "
            "temporary=100 reserve=1056768\n"
            "volume-1 sufficient null peak=1056868 available=known mount=" +
                m + locations);
}

}  // namespace
}  // namespace korvel::server::installation

// The disk-space assessment of an installation on one file system: cache files credited or
// not, the sums, the limits of 64-bit counts, and what an unreadable layout leaves unknown.
// The cases that need other file systems or another user run in capacity_helper.
#include "korvel/server/installation/capacity.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capacity_fixture.hpp"
#include "korvel/platform/file_metadata.hpp"
#include "korvel/platform/mounts.hpp"
#include "korvel/server/installation/verified_digest.hpp"
#include "korvel/testing/files.hpp"

namespace korvel::server::installation {
namespace {

namespace fs = std::filesystem;
namespace cs = component_storage;
using namespace korvel::testing::capacity;
using cs::CapacityRole;
using cs::CapacityStatus;
using korvel::testing::TempFolder;
using korvel::testing::write_file;

// Boundary cases are written as a distance from this value, so each can sit exactly at what 64
// bits hold or one byte past it.
constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
// The manual clock starts here, so the time a plan reports in measured_at can be compared exactly
// instead of within a margin.
constexpr std::uint64_t at_time = 1700000000;

// A data directory whose layout root is itself, with its "models" and "downloads".
class CapacityTest : public ::testing::Test {
 protected:
  CapacityTest() {
    fs::create_directories(data_ / "models");
    fs::create_directories(data_ / "downloads");
  }

  // Runs the planner on the fixture's record and clock, so a test steers the outcome through the
  // folders on disk, the record or the clock. A null reused means that no engine already installed
  // is taken over.
  cs::InstallationCapacity assess(const std::vector<catalog::Offer>& offers,
                                  const catalog::Offer* reused = nullptr) {
    return plan_installation_space(record_, offers, reused, clock_);
  }

  fs::path downloads() const { return data_ / "downloads"; }

  // Declaration order matters from here on: data_ is built from temp_, and record_ from data_.
  // Members are initialised in this order, before the constructor body makes the folders.
  TempFolder temp_;
  fs::path data_ = temp_ / "data";
  // The empty map leaves components under the data directory; a test that wants one elsewhere
  // builds its own record with an entry such as "models/big".
  cs::StorageRecord record_{data_, cs::Layout{1, data_.string(), {}, std::nullopt}};
  base::ManualClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(at_time))};
};

// One artifact of 100 bytes, with whatever the case puts at its cache path.
TEST_F(CapacityTest, CacheFileCreditedOnlyWhenCompleteAndItsDigestMatches) {
  const std::string content(100, 'a');
  const std::string digest = base::crypto::sha256_hex(content);
  const catalog::Offer offer = files_offer("m", {{100, digest}});
  const fs::path cache = downloads() / cache_name(offer, digest);
  // What the component itself needs: 100 bytes installed plus the reserve for one artifact,
  // 1056768, so 1056868. A download still to be made adds 100 and gives a peak of 1056968.
  const std::uint64_t component = 100 + reserve_for(1);

  struct Case {
    std::string name;
    std::function<void()> prepare;
    // None when the thing at the cache path can neither be credited nor counted as absent; the
    // peak then has no value either.
    std::optional<std::uint64_t> missing;
    // The length of a partial file. It lowers the missing bytes but not the peak: with 40 of 100
    // bytes there, 60 are missing and the peak still holds the full 100 for the download.
    std::uint64_t resume;
    std::uint64_t reusable;
    std::optional<std::uint64_t> peak;
  };
  // The size alone does not earn credit: the case with one differing byte has the right 100 bytes
  // and still leaves the peak unknown.
  const std::vector<Case> cases = {
      {"no file", [] {}, 100, 0, 0, component + 100},
      // A partial file is budgeted as a restart from zero.
      {"partial 40 of 100", [&] { write_file(cache, content.substr(0, 40)); }, 60, 40, 0,
       component + 100},
      {"one byte short", [&] { write_file(cache, content.substr(0, 99)); }, 1, 99, 0,
       component + 100},
      {"empty file", [&] { write_file(cache, ""); }, 100, 0, 0, component + 100},
      {"complete and matching", [&] { write_file(cache, content); }, 0, 0, 100, component},
      {"complete, one byte differs", [&] { write_file(cache, std::string(99, 'a') + "b"); },
       std::nullopt, 0, 0, std::nullopt},
      {"one byte too long", [&] { write_file(cache, content + "a"); }, std::nullopt, 0, 0,
       std::nullopt},
      {"a folder", [&] { fs::create_directory(cache); }, std::nullopt, 0, 0, std::nullopt},
      {"a link to the complete file",
       [&] {
         // The target has the right content, so the link itself is the sole reason for refusing
         // credit.
         write_file(temp_ / "elsewhere", content);
         fs::create_symlink(temp_ / "elsewhere", cache);
       },
       std::nullopt, 0, 0, std::nullopt},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(cache.c_str(), 0600), 0); }, std::nullopt, 0, 0,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case must start with nothing at the cache path. remove_all takes a folder as well as a
    // file, and removes a link without following it to its target.
    fs::remove_all(cache);
    c.prepare();
    const auto capacity = assess({offer});
    EXPECT_EQ(capacity.missing_download_bytes, c.missing);
    EXPECT_EQ(capacity.resume_bytes, c.resume);
    EXPECT_EQ(capacity.reusable_download_bytes, c.reusable);
    // The declared sizes and the reserve stay the same in every case: temporary_bytes is 100 even
    // when the complete file is cached and the peak leaves the download out.
    EXPECT_EQ(capacity.temporary_bytes, 100u);
    EXPECT_EQ(capacity.installed_bytes, 100u);
    EXPECT_EQ(capacity.reserve_bytes, reserve_for(1));
    EXPECT_EQ(capacity.required_peak_additional_bytes, c.peak);
    // The first volume is read next, so a wrong count has to end the test here and not merely be
    // noted.
    ASSERT_EQ(capacity.volumes.size(), 1u);
    const auto& volume = capacity.volumes[0];
    EXPECT_EQ(volume.required_peak_additional_bytes, c.peak);
    // The machine has far more than a few MiB free.
    const CapacityStatus status = c.peak ? CapacityStatus::sufficient : CapacityStatus::unknown;
    EXPECT_EQ(volume.status, status);
    EXPECT_EQ(capacity.status, status);
    EXPECT_EQ(capacity.reason, c.peak
                                   ? std::nullopt
                                   : std::optional<std::string>("STORAGE_MEASUREMENT_UNAVAILABLE"));
    EXPECT_EQ(volume.reason, capacity.reason);
  }
}

// A digest remembered beside the cache file stands for reading it, only while the file is
// the very one it names: same device, inode, size and times.
TEST_F(CapacityTest, ARememberedDigestIsTrustedOnlyForTheSameFile) {
  const std::string content(100, 'a');
  // The declared digest belongs to 100 times "b" while the file holds 100 times "a". The size fits
  // but reading cannot succeed, so a credit of 100 bytes can come from a memo alone.
  const std::string declared = base::crypto::sha256_hex(std::string(100, 'b'));
  const catalog::Offer offer = files_offer("m", {{100, declared}});
  const fs::path cache = downloads() / cache_name(offer, declared);
  write_file(cache, content);
  // Takes the facts anew at each call, so after the rename below it describes the new file and not
  // the one first written.
  const auto identity = [&] {
    struct stat facts {};
    EXPECT_EQ(::stat(cache.c_str(), &facts), 0);
    return identity_of(facts);
  };
  const auto reusable = [&] { return assess({offer}).reusable_download_bytes; };
  EXPECT_EQ(reusable(), 0u);  // read: its bytes are not the declared ones

  // A memo naming this file: taken as it stands, the bytes are not read.
  remember_digest(cache, identity(), declared);
  EXPECT_TRUE(digest_remembered(cache, identity(), declared));
  EXPECT_EQ(reusable(), 100u);

  FileIdentity other = identity();
  // One nanosecond of difference in a single field is enough for the memo to belong to another
  // file.
  other.changed_ns += 1;
  EXPECT_FALSE(digest_remembered(cache, other, declared));
  // The memo answers for one digest. Even the true digest of the content is refused, because it is
  // not the one remembered.
  EXPECT_FALSE(digest_remembered(cache, identity(), base::crypto::sha256_hex(content)));

  // The same bytes as a new file in its place: another inode, so the memo is not its own.
  write_file(temp_ / "copy", content);
  // Both files exist until the rename, so their inodes differ; the memo stays beside the path and
  // still names the old one.
  fs::rename(temp_ / "copy", cache);
  EXPECT_EQ(reusable(), 0u);

  // A memo that does not read is ignored.
  remember_digest(cache, identity(), declared);
  write_file(fs::path(cache.native() + ".verified"), "{");
  // The digest was remembered afresh for the present file, so this 0 comes from the cut-off text
  // and not from a stale identity.
  EXPECT_EQ(reusable(), 0u);
}

// Models and downloads on one file system: one volume with every role and the sums.
TEST_F(CapacityTest, OneFileSystemGivesOneVolumeWithEveryRoleAndTheSums) {
  // Made on disk so that the reused engine is reported with exists=true, against false for the two
  // components still to be installed.
  fs::create_directories(data_ / "engines" / "old");
  const catalog::Offer engine = package_offer("e", 30, {7}, catalog::OfferKind::engine);
  const catalog::Offer model =
      files_offer("m", {{10, digest_of_name("a")}, {20, digest_of_name("b")}});
  // The reused engine adds a location and a role but no bytes: its 5 appear neither in
  // installed=37 (7 + 10 + 20) nor in temporary=60 (30 + 10 + 20).
  const catalog::Offer reused = package_offer("old", 5, {5}, catalog::OfferKind::engine);
  const auto capacity = assess({engine, model}, &reused);

  // Installed files and downloads are budgeted as lying on the volume together: 37 + 60 = 97
  // bytes, plus the reserves for one and for two artifacts.
  const std::uint64_t peak = (7 + reserve_for(1) + 30) + (30 + reserve_for(2) + 10 + 20);
  const fs::path canonical_temp = fs::canonical(temp_.path());
  const auto volume = platform::volume_of_path(canonical_temp);
  ASSERT_TRUE(volume);
  const std::string mount = volume->mount_path;
  const std::string d = (canonical_temp / "data").string();
  // The expected text is built from the canonical path, while the plan is given data_. Where the
  // temporary folder is reached through a link, this line explains the mismatch that follows.
  EXPECT_EQ(data_.string(), d) << "the temporary folder is expected to be canonical";
  EXPECT_EQ(describe(capacity),
            "sufficient null peak=" + std::to_string(peak) +
                " missing=60 resume=0 reusable=0 installed=37 temporary=60 reserve=" +
                std::to_string(reserve_for(1) + reserve_for(2)) + "\n" +
                "volume-1 sufficient null peak=" + std::to_string(peak) +
                " available=known mount=" + mount +
                " roles=engine_installation,download_cache,model_installation,reused_engine"
                " installed=37 temporary=60 reserve=" +
                std::to_string(reserve_for(1) + reserve_for(2)) + "\n" + "  engine_installation " +
                d + "/engines/e exists=false mount=" + mount + "\n" + "  download_cache " + d +
                "/downloads exists=true mount=" + mount + "\n" + "  model_installation " + d +
                "/models/m exists=false mount=" + mount + "\n" + "  reused_engine " + d +
                "/engines/old exists=true mount=" + mount + "\n");
  EXPECT_EQ(capacity.volumes[0].display_name, volume->display_name);
  EXPECT_EQ(capacity.volumes[0].label, volume->label);
  // The text gives free space merely as known, since the number changes from run to run.
  EXPECT_TRUE(capacity.volumes[0].available_bytes);
  EXPECT_EQ(capacity.measured_at, at_time);
  EXPECT_FALSE(capacity.reservation);
}

// Two artifacts with one digest share a cache file. Both are installed, 10 + 10 = 20, but fetched
// once, 10; the reserve still counts two artifacts.
TEST_F(CapacityTest, ArtifactsOfOneDigestAreOneDownload) {
  const std::string digest = digest_of_name("same");
  const auto capacity = assess({files_offer("m", {{10, digest}, {10, digest}})});
  EXPECT_EQ(capacity.installed_bytes, 20u);
  EXPECT_EQ(capacity.temporary_bytes, 10u);
  EXPECT_EQ(capacity.missing_download_bytes, 10u);
  EXPECT_EQ(capacity.required_peak_additional_bytes, 20 + reserve_for(2) + 10);
  ASSERT_EQ(capacity.volumes.size(), 1u);
  EXPECT_EQ(capacity.volumes[0].temporary_bytes, 10u);
}

// Without artifacts the reserve keeps its fixed part, 1048576, against 1056768 for one artifact.
// The download cache is not among the roles, since nothing goes there.
TEST_F(CapacityTest, FilesOfferWithoutArtifactsDownloadsNothing) {
  const auto capacity = assess({files_offer("m", {})});
  // The comparison stops at the first line, because the volume lines name a mount point that
  // differs between machines.
  EXPECT_EQ(describe(capacity).substr(0, describe(capacity).find('\n')),
            "sufficient null peak=1048576 missing=0 resume=0 reusable=0 installed=0 "
            "temporary=0 reserve=1048576");
  ASSERT_EQ(capacity.volumes.size(), 1u);
  EXPECT_EQ(capacity.volumes[0].roles, std::vector{CapacityRole::model_installation});
}

TEST_F(CapacityTest, NothingToInstallIsNotRequired) {
  struct Case {
    std::string name;
    std::chrono::system_clock::time_point now;
    std::uint64_t measured_at;
  };
  // The reported time is unsigned: without the stop at 0, five seconds before the epoch would turn
  // into a number near the top of 64 bits.
  const std::vector<Case> cases = {
      {"after the epoch", std::chrono::system_clock::time_point(std::chrono::seconds(at_time)),
       at_time},
      {"before the epoch", std::chrono::system_clock::time_point(std::chrono::seconds(-5)), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.set_wall(c.now);
    const auto none = assess({});
    EXPECT_EQ(describe(none),
              "not_required null peak=0 missing=0 resume=0 reusable=0 installed=0 temporary=0 "
              "reserve=0\n");
    EXPECT_EQ(none.measured_at, c.measured_at);
  }
  // An engine to reuse gives a volume to report, yet its peak is 0 and the status stays
  // not_required.
  fs::create_directories(data_ / "engines" / "e");
  const catalog::Offer engine = package_offer("e", 5, {5}, catalog::OfferKind::engine);
  const auto reused_only = assess({}, &engine);
  ASSERT_EQ(reused_only.volumes.size(), 1u);
  EXPECT_EQ(reused_only.status, CapacityStatus::not_required);
  EXPECT_EQ(reused_only.volumes[0].status, CapacityStatus::not_required);
  EXPECT_EQ(reused_only.volumes[0].required_peak_additional_bytes, 0u);
  EXPECT_EQ(reused_only.required_peak_additional_bytes, 0u);
}

// Sums that reach the top of 64 bits: the peak becomes unknown, the plain counts stop there.
TEST_F(CapacityTest, CountsAtTheTopOfSixtyFourBits) {
  // The greatest installed size that still fits with the reserve of one artifact: fits + 1056768
  // is exactly largest, and one byte more has no peak.
  const std::uint64_t fits = largest - reserve_for(1);
  struct Case {
    std::string name;
    std::vector<catalog::Offer> offers;
    // None once the sum passes 64 bits. A wrapped sum would be a small number that almost any disk
    // could satisfy.
    std::optional<std::uint64_t> peak;
    std::optional<std::uint64_t> missing;
    // Has no unknown state and stops at the top instead: sizes of largest and 1 give largest, not
    // 0.
    std::uint64_t installed;
    CapacityStatus status;
  };
  // Worked through: fits - 1 with its reserve is largest - 1, so a download of 1 reaches largest
  // and a download of 2 passes it. Downloads of largest - 1 and 1 still add up in the missing
  // bytes, while the peak, which adds the reserves, is already past the limit.
  const std::vector<Case> cases = {
      {"size and reserve just fit",
       {package_offer("a", 0, {fits})},
       largest,
       0,
       fits,
       CapacityStatus::insufficient},
      {"size and reserve one over",
       {package_offer("a", 0, {fits + 1})},
       std::nullopt,
       0,
       fits + 1,
       CapacityStatus::unknown},
      {"artifact sizes saturate",
       {package_offer("a", 0, {largest, 1})},
       std::nullopt,
       0,
       largest,
       CapacityStatus::unknown},
      {"component and download just fit",
       {package_offer("a", 1, {fits - 1})},
       largest,
       1,
       fits - 1,
       CapacityStatus::insufficient},
      {"component and download one over",
       {package_offer("a", 2, {fits - 1})},
       std::nullopt,
       2,
       fits - 1,
       CapacityStatus::unknown},
      {"missing bytes just fit",
       {package_offer("a", largest - 1, {}), package_offer("b", 1, {})},
       std::nullopt,
       largest,
       0,
       CapacityStatus::unknown},
      {"missing bytes one over",
       {package_offer("a", largest - 1, {}), package_offer("b", 2, {})},
       std::nullopt,
       std::nullopt,
       0,
       CapacityStatus::unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto capacity = assess(c.offers);
    EXPECT_EQ(capacity.required_peak_additional_bytes, c.peak);
    EXPECT_EQ(capacity.missing_download_bytes, c.missing);
    EXPECT_EQ(capacity.installed_bytes, c.installed);
    EXPECT_EQ(capacity.status, c.status);
    ASSERT_EQ(capacity.volumes.size(), 1u);
    EXPECT_EQ(capacity.volumes[0].required_peak_additional_bytes, c.peak);
  }
}

// A component kept where nothing can be measured (below a file) is a volume of its own with
// a known peak: the sum over the volumes is known exactly while it fits in 64 bits.
TEST_F(CapacityTest, PeakSumOverVolumesAtTheTopOfSixtyFourBits) {
  write_file(temp_ / "a-file", "x");
  cs::StorageRecord record{
      data_,
      cs::Layout{1, data_.string(), {{"models/big", (temp_ / "a-file").string()}}, std::nullopt}};
  // Two volumes each carry a reserve for one artifact, so fits + reserve on one and the reserve on
  // the other add up to largest.
  const std::uint64_t fits = largest - 2 * reserve_for(1);
  struct Case {
    std::string name;
    std::uint64_t big;
    std::optional<std::uint64_t> peak;
  };
  const std::vector<Case> cases = {
      {"just fits", fits, largest},
      {"one over", fits + 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An artifact of 0 bytes still counts as one, so "small" needs its reserve and nothing more.
    const std::vector offers{package_offer("big", 0, {c.big}), package_offer("small", 0, {0})};
    const auto capacity = plan_installation_space(record, offers, nullptr, clock_);
    ASSERT_EQ(capacity.volumes.size(), 2u);
    // "dev:..." sorts before "unknown-0".
    EXPECT_EQ(capacity.volumes[0].id, "volume-2");
    EXPECT_EQ(capacity.volumes[0].required_peak_additional_bytes, reserve_for(1));
    // The number follows the order in which locations are met: "big" is the first offer, so it is
    // volume-1 although it is listed second.
    EXPECT_EQ(capacity.volumes[1].id, "volume-1");
    EXPECT_EQ(capacity.volumes[1].required_peak_additional_bytes, c.big + reserve_for(1));
    EXPECT_EQ(capacity.volumes[1].locations.at(0).exists, std::nullopt);
    EXPECT_EQ(capacity.required_peak_additional_bytes, c.peak);
    // A known sum is not enough: the free space for "big" cannot be measured, so the whole stays
    // unknown in both cases.
    EXPECT_EQ(capacity.status, CapacityStatus::unknown);
  }
}

// A storage record that cannot be read leaves every path unknown: each location on a volume
// of its own, keyed "unknown-N" (listed in key order: unknown-0, unknown-1, ...).
TEST_F(CapacityTest, UnreadableStorageRecordLeavesEveryPathUnknown) {
  record_.mark_poisoned();
  const auto capacity = assess({package_offer("m", 10, {10})});
  // The component's peak needs no path: 10 + 1056768 = 1056778. The download's does, because a
  // cached file might already be there, so it is null, and with it the totals that include it.
  EXPECT_EQ(describe(capacity),
            "unknown STORAGE_MEASUREMENT_UNAVAILABLE peak=null missing=null resume=0 reusable=0 "
            "installed=10 temporary=10 reserve=1056768\n"
            "volume-1 unknown STORAGE_MEASUREMENT_UNAVAILABLE peak=1056778 available=null "
            "mount=null roles=model_installation installed=10 temporary=0 reserve=1056768\n"
            "  model_installation null exists=null mount=null\n"
            "volume-2 unknown STORAGE_MEASUREMENT_UNAVAILABLE peak=null available=null "
            "mount=null roles=download_cache installed=0 temporary=10 reserve=0\n"
            "  download_cache null exists=null mount=null\n");
}

TEST_F(CapacityTest, PathThatIsNotUtf8IsShownAsNull) {
  // The byte FF occurs in no UTF-8 text, though Linux accepts it in a file name. The folder is
  // measured as usual and just its text form is missing.
  const fs::path odd = temp_ / "data-\xFF";
  fs::create_directories(odd / "downloads");
  cs::StorageRecord record{odd, cs::Layout{1, odd.string(), {}, std::nullopt}};
  const auto capacity =
      plan_installation_space(record, std::vector{files_offer("m", {})}, nullptr, clock_);
  ASSERT_EQ(capacity.volumes.size(), 1u);
  ASSERT_EQ(capacity.volumes[0].locations.size(), 1u);
  EXPECT_EQ(capacity.volumes[0].locations[0].path, std::nullopt);
  // False and not null: the component's folder was looked for and found absent, so a path that
  // cannot be shown does not count as unmeasured.
  EXPECT_EQ(capacity.volumes[0].locations[0].exists, false);
  EXPECT_EQ(capacity.volumes[0].status, CapacityStatus::sufficient);
}

TEST(NearestExistingDirectory, Table) {
  TempFolder temp;
  // Results come back with links resolved, as the case of a link to a folder shows, so the root
  // they are compared with must be resolved as well.
  const fs::path root = fs::canonical(temp.path());
  fs::create_directories(root / "a" / "b");
  write_file(root / "a" / "file", "x");
  fs::create_directory_symlink(root / "a", root / "link");
  struct Case {
    std::string name;
    fs::path path;
    std::optional<fs::path> found;  // none: ENOENT
  };
  // A file is not a folder, so its parent is given; a dangling link gives its parent too. A
  // relative path that runs out of parents ends in an error rather than in the working directory.
  const std::vector<Case> cases = {
      {"existing folder", root / "a" / "b", root / "a" / "b"},
      {"trailing slash", root / "a" / "b/", root / "a" / "b"},
      {"missing leaf", root / "a" / "b" / "c", root / "a" / "b"},
      {"missing levels", root / "a" / "x" / "y" / "z", root / "a"},
      {"a file", root / "a" / "file", root / "a"},
      {"a link to a folder", root / "link" / "b" / "c", root / "a" / "b"},
      {"dangling link", root / "gone", root},
      {"the root", "/", "/"},
      {"relative and missing", "korvel-absent-folder/x", std::nullopt},
      {"empty", "", std::nullopt},
  };
  // The table holds just paths, so the link can be made after it, but it must exist before the
  // loop or the dangling case would be one more missing leaf.
  fs::create_symlink(root / "nothing", root / "gone");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = nearest_existing_directory(c.path);
    if (c.found) {
      ASSERT_TRUE(found) << found.error().message();
      EXPECT_EQ(*found, *c.found);
    } else {
      ASSERT_FALSE(found);
      EXPECT_TRUE(platform::is_not_found(found.error()));
    }
  }
}

}  // namespace
}  // namespace korvel::server::installation

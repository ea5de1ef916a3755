// Child process of the capacity tests; each mode reports on standard output.
//   budget DIR       in a private mount namespace, mounts a 16 MiB tmpfs on DIR and assesses
//                    offers whose peak is exactly the free space and one byte more
//   two-volumes DIR  in a private mount namespace, mounts tmpfs file systems on DIR/a and
//                    DIR/b, keeps downloads on the first and a model (or a reused engine) on
//                    the second; reports the device numbers, then the assessments
//   assess DATA      assesses one model of one 100-byte artifact with DATA as data directory
//                    (the test runs this one as another user)
// The namespace modes exit 77 when the machine gives no namespace.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "capacity_fixture.hpp"
#include "korvel/base/clock.hpp"
#include "korvel/server/installation/capacity.hpp"
#include "korvel/testing/files.hpp"
#include "korvel/testing/helper_program.hpp"

namespace fs = std::filesystem;
namespace cs = korvel::server::component_storage;
using namespace korvel::testing::capacity;
using korvel::server::installation::plan_installation_space;
using korvel::testing::kExitSkip;
using korvel::testing::say;
using korvel::testing::write_file;

namespace {

const korvel::base::ManualClock fixed_clock{
    std::chrono::system_clock::time_point(std::chrono::seconds(1700000000))};

// The summary, which ends with its own newline.
void report(const cs::InstallationCapacity& capacity) {
  std::fputs(describe(capacity).c_str(), stdout);
  std::fflush(stdout);
}

int enter_namespace() {
  if (::unshare(CLONE_NEWNS) != 0) {
    say("no mount namespace: errno " + std::to_string(errno));
    return kExitSkip;
  }
  // Keeps the mounts out of the parent's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    say("cannot make the mounts private: errno " + std::to_string(errno));
    return 2;
  }
  return 0;
}

bool mount_tmpfs(const fs::path& directory) {
  fs::create_directories(directory);
  if (::mount("korvel-test", directory.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16m") == 0)
    return true;
  say("mount failed: errno " + std::to_string(errno));
  return false;
}

cs::StorageRecord record_at(const fs::path& root, std::map<std::string, std::string> locations) {
  fs::create_directories(root / "models");
  fs::create_directories(root / "downloads");
  return cs::StorageRecord(root, cs::Layout{1, root.string(), std::move(locations), std::nullopt});
}

// Each offer's peak is worked out here from the budget's parts; a padding package of no
// artifacts (peak: 1 MiB reserve + its download) brings the whole to exactly the free space,
// or one byte past it.
int budget(const fs::path& directory) {
  if (const int failed = enter_namespace(); failed != 0) return failed;
  if (!mount_tmpfs(directory)) return 2;
  const fs::path data = directory / "data";
  const cs::StorageRecord record = record_at(data, {});

  const std::string content(100, 'a');
  const std::string complete = korvel::base::crypto::sha256_hex(content);
  const std::string partial = digest_of_name("partial");
  const Offer partial_offer = files_offer("p", {{100, partial}, {50, digest_of_name("untouched")}});
  write_file(data / "downloads" / cache_name(partial_offer, partial), content.substr(0, 40));
  const Offer complete_offer = files_offer("c", {{100, complete}});
  write_file(data / "downloads" / cache_name(complete_offer, complete), content);

  struct statvfs stats {};
  if (::statvfs(data.c_str(), &stats) != 0) return 2;
  const std::uint64_t available = std::uint64_t{stats.f_frsize} * stats.f_bavail;

  struct Case {
    std::string name;
    Offer offer;
    std::uint64_t peak;
  };
  const std::vector<Case> cases = {
      {"package", package_offer("k", 3000, {1000}), 1000 + reserve_for(1) + 3000},
      // A partial file still budgets its whole download.
      {"partial", partial_offer, 150 + reserve_for(2) + 100 + 50},
      {"complete", complete_offer, 100 + reserve_for(1)},
  };
  for (const Case& c : cases) {
    for (const std::uint64_t over : {0, 1}) {
      const Offer pad = package_offer("pad", available - c.peak - mib + over);
      const std::vector offers{c.offer, pad};
      const auto capacity = plan_installation_space(record, offers, nullptr, fixed_clock);
      const bool one = capacity.volumes.size() == 1;
      say(c.name + (over ? " short: " : " exact: ") + spelled(capacity.status) + " " +
          text_or_null(capacity.reason) + " volumes=" + std::to_string(capacity.volumes.size()) +
          " available_is_free_space=" +
          std::to_string(one && capacity.volumes[0].available_bytes == available));
    }
  }
  return 0;
}

int two_volumes(const fs::path& directory) {
  if (const int failed = enter_namespace(); failed != 0) return failed;
  const fs::path first = directory / "a";
  const fs::path second = directory / "b";
  if (!mount_tmpfs(first) || !mount_tmpfs(second)) return 2;
  struct stat a {
  }, b{};
  if (::stat(first.c_str(), &a) != 0 || ::stat(second.c_str(), &b) != 0) return 2;
  say("devices a=" + std::to_string(a.st_dev) + " b=" + std::to_string(b.st_dev));

  fs::create_directories(second / "store");
  const std::string store = (second / "store").string();
  const cs::StorageRecord record =
      record_at(first / "root", {{"models/m", store}, {"engines/e", store}});
  const std::string digest = digest_of_name("artifact");
  const std::vector model_elsewhere{files_offer("m", {{100, digest}})};
  report(plan_installation_space(record, model_elsewhere, nullptr, fixed_clock));
  const std::vector model_here{files_offer("n", {{100, digest}})};
  const Offer engine = package_offer("e", 5, {5}, korvel::server::catalog::OfferKind::engine);
  report(plan_installation_space(record, model_here, &engine, fixed_clock));
  return 0;
}

int assess(const fs::path& data) {
  const cs::StorageRecord record(data, cs::Layout{1, data.string(), {}, std::nullopt});
  const std::vector offers{
      files_offer("m", {{100, korvel::base::crypto::sha256_hex(std::string(100, 'a'))}})};
  report(plan_installation_space(record, offers, nullptr, fixed_clock));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string_view mode = argv[1];
  const fs::path path = argv[2];
  if (mode == "budget") return budget(path);
  if (mode == "two-volumes") return two_volumes(path);
  if (mode == "assess") return assess(path);
  return 2;
}

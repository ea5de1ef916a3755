// Fixture machines for the hardware tests: the trees under fixtures/hardware/<name>/ ("sys"
// and "proc" as the kernel lays them out), copied to a temporary folder before use so that a
// test may unplug devices and so that the copies belong to this process's user, with the
// render nodes (which a repository cannot hold) made at copy time; the driver query answered
// as an Intel integrated device would answer it; and the run of a program in a private mount
// namespace whose /usr/bin also holds the nvidia-smi stand-in.
// Header-only; the functions keep no state.
#pragma once

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "korvel/platform/hardware/snapshot.hpp"
#include "korvel/testing/run_program.hpp"

namespace korvel::platform::testing {

// The wall time of the fixture samples: 2023-11-14 22:13:20 UTC.
inline const std::chrono::system_clock::time_point fixture_wall_time{
    std::chrono::seconds(1700000000)};

inline std::filesystem::path fixture_tree(const std::string& name) {
  return std::filesystem::path(KORVEL_HARDWARE_FIXTURES) / name;
}

// The i915 memory-regions query of a device with one region of system memory (8 GiB): what
// an integrated Intel device answers. Other requests fail as on a node without the driver.
inline int integrated_intel_ioctl(int, unsigned long request, void* argument) {
  constexpr unsigned long i915_query = 0xc0106479;
  if (request != i915_query) {
    errno = ENOTTY;
    return -1;
  }
  struct Query {
    std::uint32_t num_items, flags;
    std::uint64_t items_ptr;
  };
  struct Item {
    std::uint64_t query_id;
    std::int32_t length;
    std::uint32_t flags;
    std::uint64_t data_ptr;
  };
  auto* query = static_cast<Query*>(argument);
  auto* item = reinterpret_cast<Item*>(static_cast<std::uintptr_t>(query->items_ptr));
  constexpr std::int32_t length = 16 + 88;
  if (item->length == 0) {
    item->length = length;
    return 0;
  }
  auto* answer = reinterpret_cast<unsigned char*>(static_cast<std::uintptr_t>(item->data_ptr));
  const std::uint32_t count = 1;
  const std::uint16_t system_class = 0;
  const std::uint64_t probed = 8ull << 30;
  std::memcpy(answer, &count, sizeof count);
  std::memcpy(answer + 16, &system_class, sizeof system_class);
  std::memcpy(answer + 16 + 8, &probed, sizeof probed);
  return 0;
}

inline HardwareSources sources_of(const std::filesystem::path& tree) {
  return {tree / "sys", tree / "proc", tree / "dev/dri", &integrated_intel_ioctl};
}

// Copies fixture `name` into `destination` and makes a character device in dev/dri for every
// render node whose "dev" file the tree holds. False when a node could not be made (mknod
// needs privileges).
inline bool copy_fixture(const std::string& name, const std::filesystem::path& destination) {
  namespace fs = std::filesystem;
  fs::copy(fixture_tree(name), destination,
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  const fs::path drm = destination / "sys/class/drm";
  if (!fs::exists(drm)) return true;
  for (const auto& entry : fs::directory_iterator(drm)) {
    const fs::path dev = entry.path() / "dev";
    if (entry.path().filename().string().rfind("renderD", 0) != 0 || !fs::exists(dev)) continue;
    unsigned major = 0;
    unsigned minor = 0;
    char colon = 0;
    std::ifstream in(dev);
    in >> major >> colon >> minor;
    fs::create_directories(destination / "dev/dri");
    const fs::path node = destination / "dev/dri" / entry.path().filename();
    if (::mknod(node.c_str(), S_IFCHR | 0600, ::makedev(major, minor)) != 0) return false;
  }
  return true;
}

// Runs `program` with `arguments` in a private mount namespace whose /usr/bin is /usr/bin
// overlaid with `standins` (read-only). Exit code 77 when the namespace or the overlay cannot
// be made here.
inline korvel::testing::ProgramRun run_with_standins(const std::filesystem::path& standins,
                                                     const std::string& program,
                                                     const std::vector<std::string>& arguments) {
  std::vector<std::string> all = {
      "-m",
      "--propagation",
      "private",
      "sh",
      "-c",
      "mount -t overlay korvel-standins -o \"lowerdir=$0:/usr/bin\" /usr/bin || exit 77; "
      "exec \"$@\"",
      standins.string(),
      program};
  all.insert(all.end(), arguments.begin(), arguments.end());
  return korvel::testing::run_program("/usr/bin/unshare", all);
}

}  // namespace korvel::platform::testing

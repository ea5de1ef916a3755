// The hardware snapshot: golden objects of the fixture machines (the NVIDIA one with the
// stand-in tool at /usr/bin/nvidia-smi, the accelerator that is unplugged between two
// samples), the 2-second cache and the 200 ms processor rule on a hand-moved clock, one
// refresh for many concurrent callers, and this machine's own snapshot.
#include "korvel/platform/hardware/snapshot.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "hardware_fixture.hpp"
#include "korvel/base/json.hpp"
#include "korvel/base/unique_fd.hpp"
#include "korvel/testing/files.hpp"

namespace korvel::platform {
namespace {

namespace fs = std::filesystem;
using base::json::JsonValue;
using korvel::testing::read_file;
using korvel::testing::TempFolder;
using korvel::testing::write_file;
using namespace std::chrono_literals;

// Goldens are compared byte for byte with the pretty JSON, so a change in indentation, key order
// or the final newline fails as surely as a changed value.
std::string golden(const std::string& name) {
  return read_file(fs::path(KORVEL_HARDWARE_GOLDEN) / name);
}

std::string pretty(const JsonValue& value) {
  return base::json::write_json_pretty(value);
}

// A fixture machine copied to a temporary folder, sampled on a hand-moved clock.
class FixtureMachine {
 public:
  explicit FixtureMachine(const std::string& name)
      : clock_(testing::fixture_wall_time), nodes_made_(testing::copy_fixture(name, tree())) {}

  fs::path tree() const { return dir_ / "machine"; }
  bool nodes_made() const { return nodes_made_; }
  base::ManualClock& clock() { return clock_; }
  HardwareInventory& inventory() { return inventory_; }

 private:
  // The members are initialised in this order, and it matters: tree() needs dir_, the copy needs
  // tree(), and the inventory needs both the copied files and the clock. Moving inventory_ up
  // would build it over a folder that is still empty and a clock that does not exist yet.
  TempFolder dir_;
  base::ManualClock clock_;
  bool nodes_made_;
  HardwareInventory inventory_{testing::sources_of(tree()), clock_};
};

TEST(HardwareSnapshot, AmdGolden) {
  FixtureMachine machine("amd");
  EXPECT_EQ(pretty(machine.inventory().snapshot()), golden("amd.json"));
}

TEST(HardwareSnapshot, IntelIntegratedWithClientGolden) {
  FixtureMachine machine("intel");
  // Without the render node the fixture is incomplete and could not match its golden, so the test
  // is skipped rather than failed.
  if (!machine.nodes_made()) GTEST_SKIP() << "making the render node needs privileges";
  EXPECT_EQ(pretty(machine.inventory().snapshot()), golden("intel.json"));
}

TEST(HardwareSnapshot, NvidiaSysfsRecordStaysWithoutTheTool) {
  struct stat info {};
  // With a real tool in either place, its records could replace the sysfs record this test expects
  // to keep.
  if (::stat("/usr/bin/nvidia-smi", &info) == 0 ||
      ::stat("/usr/lib/wsl/lib/nvidia-smi", &info) == 0)
    GTEST_SKIP() << "this machine has nvidia-smi";
  FixtureMachine machine("nvidia");
  const JsonValue snapshot = machine.inventory().snapshot();
  std::vector<std::string> ids;
  for (const auto& record : snapshot["accelerators"])
    ids.push_back(record["id"].get<std::string>());
  EXPECT_EQ(ids, (std::vector<std::string>{"sysfs-gpu-0000:01:00.0", "sysfs-gpu-0000:03:00.0"}));
  EXPECT_EQ(snapshot["accelerators"][0]["name"], "nvidia");
  EXPECT_EQ(snapshot["accelerators"][0]["vendor"], "NVIDIA");
}

// The tool's records replace the sysfs record of the NVIDIA card; the AMD card stays, and
// the GPU- ids sort before the sysfs- ones.
TEST(HardwareSnapshot, NvidiaToolGolden) {
  TempFolder standins;
  fs::copy_file(fs::path(KORVEL_STANDINS_DIR) / "nvidia-smi", standins / "nvidia-smi");
  // The doubled backslash writes the two characters \n into the knob file, so the quoted value
  // stays on one line there.
  write_file(standins / "nvidia-smi.env",
             "STANDIN_CSV='GPU-5d3c2b1a-0000-4000-8000-000000000001, NVIDIA Fixture 24G, "
             "24576, 1024, 5, 00000000:01:00.0\\n'\n");
  TempFolder dir;
  testing::copy_fixture("nvidia", dir / "machine");
  auto run = testing::run_with_standins(standins.path(), KORVEL_HARDWARE_PROBE,
                                        {"snapshot", (dir / "machine").string()});
  // Only a failure to set up the namespace skips. Another non-zero exit goes on to the assertion
  // below and fails with the error text.
  if (run.exit_code == 77 || (run.exit_code != 0 && run.err.find("unshare") != std::string::npos))
    GTEST_SKIP() << "no private mount namespace with an overlay here: " << run.err;
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, golden("nvidia.json"));
}

TEST(HardwareSnapshot, UnpluggedAcceleratorIsDroppedAfterTheCache) {
  FixtureMachine machine("npu");
  const JsonValue first = machine.inventory().snapshot();
  EXPECT_EQ(pretty(first), golden("npu.first.json"));

  // Both the class entry and the device folder go, so neither way to the device is left for the
  // next refresh.
  fs::remove(machine.tree() / "sys/class/accel/accel0");
  fs::remove_all(machine.tree() / "sys/devices/pci0000:00/0000:00:0b.0");
  // The two steps meet the limit exactly: at 1999 ms the old sample is still given, and at 2000 ms
  // a new one is taken.
  machine.clock().advance(1999ms);
  EXPECT_EQ(machine.inventory().snapshot(), first);  // still the cached sample

  machine.clock().advance(1ms);
  EXPECT_EQ(pretty(machine.inventory().snapshot()), golden("npu.second.json"));
}

TEST(HardwareSnapshot, ProcessorUseAfter200Milliseconds) {
  FixtureMachine machine("amd");
  // The clock has not moved since the machine was built, so there is no interval to measure yet
  // and the figure is null.
  EXPECT_TRUE(machine.inventory().snapshot()["cpu_usage_percent"].is_null());
  // 1000 more ticks of which 250 busy (user, system, softirq): 25 %.
  write_file(machine.tree() / "proc/stat", "cpu  1100 20 400 8700 150 0 100 0 0 0\n");
  // Two seconds pass both limits at once: the cached sample expires and more than 200 ms lie
  // between the two readings. The new counters must be in place before the next call, which reads
  // them.
  machine.clock().advance(2s);
  EXPECT_EQ(machine.inventory().snapshot()["cpu_usage_percent"], 25.0);
  // No time passed on the processors: no figure.
  machine.clock().advance(2s);
  EXPECT_TRUE(machine.inventory().snapshot()["cpu_usage_percent"].is_null());
}

TEST(HardwareSnapshot, AvailableMemoryNeverAboveTotal) {
  FixtureMachine machine("amd");
  // 1000 kB is 1000 * 1024 = 1024000 bytes. The available figure of 2000 kB is cut down to that
  // total, which leaves 0 used instead of an unsigned subtraction that wraps.
  write_file(machine.tree() / "proc/meminfo", "MemTotal: 1000 kB\nMemAvailable: 2000 kB\n");
  const JsonValue snapshot = machine.inventory().snapshot();
  EXPECT_EQ(snapshot["memory_bytes"], 1024000u);
  EXPECT_EQ(snapshot["available_memory_bytes"], 1024000u);
  EXPECT_EQ(snapshot["used_memory_bytes"], 0u);
}

TEST(HardwareSnapshot, UnreadableSourcesGiveNulls) {
  FixtureMachine machine("amd");
  // The sources vanish after the inventory was built, so these values come from the refresh. Texts
  // and the core count turn null, while threads and memory fall to 0.
  fs::remove_all(machine.tree() / "proc");
  // A plain file where a folder belongs makes the NPU listing fail, and that reads as unavailable.
  // The GPU side is judged on its own and stays complete.
  write_file(machine.tree() / "sys/class/accel", "not a folder");
  const JsonValue snapshot = machine.inventory().snapshot();
  EXPECT_TRUE(snapshot["host"].is_null());
  EXPECT_TRUE(snapshot["cpu"].is_null());
  EXPECT_EQ(snapshot["threads"], 0u);
  EXPECT_TRUE(snapshot["physical_cores"].is_null());
  EXPECT_EQ(snapshot["memory_bytes"], 0u);
  EXPECT_EQ(snapshot["discovery"]["gpu"], "complete");
  EXPECT_EQ(snapshot["discovery"]["npu"], "unavailable");
}

// Sixteen callers at once share one refresh: meminfo is read once at creation and once for
// the refresh.
TEST(HardwareSnapshot, ConcurrentCallersShareOneRefresh) {
  FixtureMachine machine("amd");
  // Non-blocking mode lets the read loop below end once the queued events are used up, instead of
  // waiting for more.
  base::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  // The watch covers the files directly in proc and starts after the machine is built, so it
  // counts opens from this point on.
  if (::inotify_add_watch(watch.get(), (machine.tree() / "proc").c_str(), IN_OPEN) < 0)
    GTEST_SKIP() << "no inotify";
  // The slots are made before the threads start and the vector never grows afterwards, so each
  // thread can write its own slot without a lock. The joins come before the first read.
  std::vector<JsonValue> seen(16);
  std::vector<std::thread> callers;
  for (auto& slot : seen)
    callers.emplace_back([&machine, &slot] { slot = machine.inventory().snapshot(); });
  for (auto& caller : callers)
    caller.join();
  for (const auto& snapshot : seen)
    EXPECT_EQ(snapshot, seen[0]);
  std::size_t meminfo_opens = 0;
  // The buffer is read through inotify_event pointers, so it needs that type's alignment.
  alignas(inotify_event) char buffer[65536];
  for (ssize_t got; (got = ::read(watch.get(), buffer, sizeof buffer)) > 0;) {
    // One read can return several events, each a fixed header followed by len bytes of name, so
    // the step must add both. A len of 0 means there is no name to look at.
    for (char* at = buffer; at < buffer + got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      if (event->len > 0 && std::string(event->name) == "meminfo") ++meminfo_opens;
      at += sizeof(inotify_event) + event->len;
    }
  }
  EXPECT_EQ(meminfo_opens, 2u);
}

// This machine: no graphics device is expected here, and the processor and memory figures
// must agree with what the kernel says.
TEST(HardwareSnapshot, ThisMachine) {
  // The clock starts at the real time and then stands still, so sampled_at can be compared
  // exactly.
  base::ManualClock clock(std::chrono::system_clock::now());
  HardwareInventory inventory({}, clock);
  const JsonValue snapshot = inventory.snapshot();

  std::vector<std::string> keys;
  for (const auto& [key, value] : snapshot.items())
    keys.push_back(key);
  // Comparing the list as a vector fixes the order of the keys as well as the set.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"os", "architecture", "host", "cpu", "threads",
                                      "physical_cores", "cpu_usage_percent", "memory_bytes",
                                      "available_memory_bytes", "used_memory_bytes", "accelerators",
                                      "discovery", "sampled_at", "backends", "gpu_qualification"}));
  EXPECT_EQ(snapshot["os"], "linux");
  EXPECT_TRUE(snapshot["cpu_usage_percent"].is_null());
  EXPECT_EQ(pretty(snapshot["backends"]),
            "[\n  {\n    \"id\": \"cpu\",\n    \"available\": true\n  }\n]");
  EXPECT_EQ(snapshot["gpu_qualification"], "requires_engine_test");
  EXPECT_EQ(snapshot["sampled_at"], base::unix_now(clock));

  std::ifstream cpuinfo("/proc/cpuinfo");
  std::uint64_t processors = 0;
  std::string first_model;
  for (std::string line; std::getline(cpuinfo, line);) {
    if (line.rfind("processor", 0) == 0) ++processors;
    // Only the first model name counts, and the offset of 2 steps over the colon and the blank
    // after it.
    if (line.rfind("model name", 0) == 0 && first_model.empty())
      first_model = line.substr(line.find(':') + 2);
  }
  EXPECT_EQ(snapshot["threads"], processors);
  if (!first_model.empty()) {
    EXPECT_EQ(snapshot["cpu"], first_model);
  }

  std::ifstream meminfo("/proc/meminfo");
  std::uint64_t total_kib = 0;
  for (std::string name, unit; meminfo >> name;) {
    std::uint64_t value = 0;
    meminfo >> value;
    // The rest of the line, unit included, has to be consumed here; otherwise "kB" would be taken
    // for the next name.
    std::getline(meminfo, unit);
    if (name == "MemTotal:") total_kib = value;
  }
  EXPECT_EQ(snapshot["memory_bytes"], total_kib * 1024);
  EXPECT_LE(snapshot["available_memory_bytes"].get<std::uint64_t>(), total_kib * 1024);
  // Used and available must add up to the total exactly. This holds for a single sample even while
  // the machine's real memory use moves.
  EXPECT_EQ(snapshot["used_memory_bytes"].get<std::uint64_t>() +
                snapshot["available_memory_bytes"].get<std::uint64_t>(),
            total_kib * 1024);
  // The zeroed buffer and the length one short of its size keep the name terminated even when it
  // is cut.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(snapshot["host"], std::string(host));

  // Class folders that do not exist count as a completed search with no result, unlike a folder
  // that cannot be listed.
  if (!fs::exists("/sys/class/drm") && !fs::exists("/sys/class/accel")) {
    EXPECT_TRUE(snapshot["accelerators"].empty());
    EXPECT_EQ(snapshot["discovery"]["gpu"], "complete");
    EXPECT_EQ(snapshot["discovery"]["npu"], "complete");
  }

  // One second is inside the cache time, so the objects are equal even if the real memory figures
  // have changed since.
  clock.advance(1s);
  EXPECT_EQ(inventory.snapshot(), snapshot);
}

}  // namespace
}  // namespace korvel::platform

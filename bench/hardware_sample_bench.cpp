// Cost of one hardware sample (a whole snapshot refresh: /proc, sysfs, the per-process scan
// of Intel devices, the NVIDIA tool's start) as the resource sampler pays it every 5 seconds:
// on this machine, on each fixture machine of the platform tests, and on a machine at the
// bounds of the /proc scan (an Intel device, 4096 processes, 128 clients, 512 files read).
// The inventory's clock is moved by 2 s before each call, so every call refreshes. Prints the
// median time of each and its ratio to this machine's.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "korvel/base/clock.hpp"
#include "korvel/platform/hardware/snapshot.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path scratch() {
  static const fs::path folder = [] {
    std::string pattern = (fs::temp_directory_path() / "korvel-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return fs::path(pattern);
  }();
  return folder;
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A copy of fixture `name` (at `copy` under the scratch folder) with its render nodes made,
// as the tests make them.
fs::path fixture(const std::string& name, const std::string& copy = {}) {
  const fs::path tree = scratch() / (copy.empty() ? name : copy);
  if (fs::exists(tree)) return tree;
  fs::copy(fs::path(KORVEL_HARDWARE_FIXTURES) / name, tree,
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  const fs::path drm = tree / "sys/class/drm";
  if (fs::exists(drm)) {
    for (const auto& entry : fs::directory_iterator(drm)) {
      if (!fs::exists(entry.path() / "dev")) continue;
      fs::create_directories(tree / "dev/dri");
      ::mknod((tree / "dev/dri" / entry.path().filename()).c_str(), S_IFCHR | 0600,
              ::makedev(1, 3));
    }
  }
  return tree;
}

// The Intel fixture with a /proc of 4096 processes of 8 descriptors each, the first of
// which is a client of the device: the scan stops at its bounds.
fs::path busy_intel() {
  const fs::path tree = scratch() / "busy-intel";
  if (fs::exists(tree)) return tree;
  fixture("intel", "busy-intel");
  for (int pid = 10000; pid < 10000 + 4096; ++pid) {
    const fs::path fdinfo = tree / "proc" / std::to_string(pid) / "fdinfo";
    write(fdinfo / "3",
          "pos:\t0\nflags:\t02100002\ndrm-driver:\ti915\ndrm-pdev:\t0000:00:02.0\n"
          "drm-client-id:\t" +
              std::to_string(pid) + "\ndrm-total-system:\t2048 KiB\ndrm-engine-render:\t5 ns\n");
    for (int fd = 4; fd < 11; ++fd)
      write(fdinfo / std::to_string(fd), "pos:\t0\nflags:\t0100002\nmnt_id:\t25\nino:\t5\n");
  }
  return tree;
}

void sample(benchmark::State& state, korvel::platform::HardwareSources sources) {
  korvel::base::ManualClock clock(std::chrono::system_clock::now());
  korvel::platform::HardwareInventory inventory(std::move(sources), clock);
  inventory.snapshot();
  for (auto _ : state) {
    clock.advance(2s);
    benchmark::DoNotOptimize(inventory.snapshot());
  }
}

korvel::platform::HardwareSources of_tree(const fs::path& tree) {
  return {tree / "sys", tree / "proc", tree / "dev/dri", {}};
}

void register_all() {
  auto add = [](const char* name, korvel::platform::HardwareSources sources) {
    benchmark::RegisterBenchmark(name, sample, std::move(sources))
        ->Unit(benchmark::kMicrosecond)
        ->Repetitions(5)
        ->ReportAggregatesOnly(true);
  };
  add("this machine", {});
  for (const char* name : {"amd", "intel", "nvidia", "npu"})
    add((std::string("fixture ") + name).c_str(), of_tree(fixture(name)));
  add("busy intel (scan bounds)", of_tree(busy_intel()));
}

// Keeps the median time per iteration of every benchmark, to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.aggregate_name == "median")
        medians_.emplace_back(run.run_name.function_name, run.GetAdjustedRealTime());
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratios() const {
    if (medians_.empty()) return;
    const double base = medians_.front().second;
    std::printf("\nmedian of one sample, and its ratio to this machine's:\n");
    for (const auto& [name, time] : medians_)
      std::printf("  %-28s %10.1f us  %6.2f\n", name.c_str(), time, time / base);
  }

 private:
  std::vector<std::pair<std::string, double>> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  std::error_code ignored;
  fs::remove_all(scratch(), ignored);
  benchmark::Shutdown();
  return 0;
}

// The machine in one JSON object: operating system, architecture, host name, processors and
// their use, memory, graphics and neural accelerators with the completeness of their
// discovery, the time of the sample, the backends (always the processor) and the state of
// GPU qualification. Keys, in order: os, architecture, host, cpu, threads, physical_cores,
// cpu_usage_percent, memory_bytes, available_memory_bytes, used_memory_bytes, accelerators,
// discovery, sampled_at, backends, gpu_qualification.
//
// A `HardwareInventory` caches its snapshot for 2 seconds of its clock. One lock guards it:
// the whole refresh (sysfs, the per-process scan and the NVIDIA tool, a few seconds at most)
// runs under it, so concurrent callers wait and then share the new snapshot. It blocks: call
// it on a blocking thread only. A refresh that ended abnormally leaves the lock usable.
// `hardware_snapshot` is the process-wide inventory of the real machine.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

#include "korvel/base/clock.hpp"
#include "korvel/base/json/value.hpp"
#include "korvel/platform/hardware/drm_clients.hpp"

namespace korvel::platform {

// Where the inventory reads the machine. The programs use the defaults; tests point them at
// fixture trees ("proc" also gives meminfo, stat, cpuinfo and sys/kernel/hostname).
struct HardwareSources {
  std::filesystem::path sys = "/sys";
  std::filesystem::path proc = "/proc";
  std::filesystem::path dev_dri = "/dev/dri";
  DrmIoctl ioctl;  // the driver queries; ::ioctl when empty
};

class HardwareInventory {
 public:
  explicit HardwareInventory(HardwareSources sources = {},
                             const base::Clock& clock = base::SystemClock::instance());
  ~HardwareInventory();
  HardwareInventory(const HardwareInventory&) = delete;
  HardwareInventory& operator=(const HardwareInventory&) = delete;

  // The snapshot: the cached one while younger than 2 seconds, else a fresh one. Never
  // fails; what cannot be read is null, or "unavailable" for a device class.
  base::json::JsonValue snapshot();

 private:
  struct State;
  const HardwareSources sources_;
  const base::Clock& clock_;
  std::mutex mutex_;
  std::unique_ptr<State> state_;  // created by the first snapshot
};

// The snapshot of this machine (a process-wide HardwareInventory with the defaults).
base::json::JsonValue hardware_snapshot();

}  // namespace korvel::platform

/*
 * Builds the JSON description of the machine and keeps it for a short time. A snapshot refreshes
 * memory and processor use, enumerates sysfs devices, replaces the NVIDIA GPUs among them when
 * nvidia-smi answers, and sorts the result before serializing it. The processor baseline and the
 * cached value live in a state object created by the first snapshot, and one mutex covers all of
 * it.
 */
#include "korvel/platform/hardware/snapshot.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>

#include "korvel/platform/hardware/drm_devices.hpp"
#include "korvel/platform/hardware/nvidia_smi.hpp"
#include "system_info.hpp"

namespace korvel::platform {
namespace {

using base::json::JsonValue;
using Steady = std::chrono::steady_clock;

constexpr auto cache_life = std::chrono::seconds(2);
// Processor use measured over a shorter time than this since creation is reported as null.
constexpr auto first_usage_delay = std::chrono::milliseconds(200);

#if defined(__x86_64__)
constexpr const char* architecture = "x86_64";
#elif defined(__aarch64__)
constexpr const char* architecture = "aarch64";
#else
#error "the snapshot names the processor architecture of the build"
#endif

// Gives an absent value as an explicit null, so the key is present in the object either way.
template <class T>
JsonValue or_null(const std::optional<T>& value) {
  return value ? JsonValue(*value) : JsonValue(nullptr);
}

}  // namespace

// Everything that lasts between snapshots. Constructing it reads the processor times that the
// first usage figure is measured against.
struct HardwareInventory::State {
  State(const HardwareSources& sources, Steady::time_point now)
      : system(sources.proc), reference(now) {}

  detail::SystemInfo system;
  Steady::time_point reference;  // the processor reference time: the creation
  std::optional<JsonValue> cached;
  Steady::time_point cached_at;
};

HardwareInventory::HardwareInventory(HardwareSources sources, const base::Clock& clock)
    : sources_(std::move(sources)), clock_(clock) {}

// Defined here, where State is a complete type and can be destroyed.
HardwareInventory::~HardwareInventory() = default;

JsonValue HardwareInventory::snapshot() {
  // Held through the whole sampling, including the wait for nvidia-smi. Callers arriving meanwhile
  // wait, and then normally get the value just cached.
  std::lock_guard lock(mutex_);
  if (!state_) state_ = std::make_unique<State>(sources_, clock_.monotonic_now());
  State& state = *state_;
  if (state.cached && clock_.monotonic_now() - state.cached_at < cache_life) return *state.cached;

  state.system.refresh_memory();
  JsonValue usage = nullptr;
  // The first snapshot creates the baseline itself and so normally reports null. `reference` never
  // moves, so once the delay has passed each new sample measures since the previous one.
  if (clock_.monotonic_now() - state.reference >= first_usage_delay) {
    const double percent = state.system.refresh_cpu_usage();
    // An unreadable or unchanged time count comes back as NaN, which leaves the usage null.
    if (std::isfinite(percent)) usage = std::clamp(percent, 0.0, 100.0);
  }

  const DrmClientSources clients{sources_.proc, sources_.dev_dri, sources_.ioctl};
  DeviceEnumeration devices = enumerate_drm_devices(sources_.sys, clients);
  // The sysfs records are dropped only after the tool's output has parsed; if it fails, they
  // remain as the fallback.
  if (auto text = query_nvidia_smi(clock_)) {
    if (auto nvidia = parse_nvidia_smi_csv(*text)) {
      drop_sysfs_nvidia_gpus(devices.accelerators);
      devices.accelerators.insert(devices.accelerators.end(), nvidia->begin(), nvidia->end());
    }
  }
  // Orders by kind, then id, so the list does not depend on directory order or on which source
  // supplied a record.
  std::stable_sort(devices.accelerators.begin(), devices.accelerators.end(),
                   [](const Accelerator& a, const Accelerator& b) {
                     if (a.kind != b.kind) return a.kind < b.kind;
                     return a.id < b.id;
                   });

  const std::uint64_t total = state.system.total_memory();
  // Capped at the total so that the subtraction for used memory cannot wrap around.
  const std::uint64_t available = std::min(state.system.available_memory(), total);
  const auto& processors = state.system.processors();

  JsonValue accelerators = JsonValue::array();
  for (const Accelerator& record : devices.accelerators)
    accelerators.push_back(serialize_accelerator(record));
  JsonValue discovery = JsonValue::object();
  // These flags come from the sysfs enumeration alone; an answer from nvidia-smi does not change
  // them.
  discovery["gpu"] = devices.gpu_complete ? "complete" : "unavailable";
  discovery["npu"] = devices.npu_complete ? "complete" : "unavailable";
  JsonValue cpu_backend = JsonValue::object();
  cpu_backend["id"] = "cpu";
  cpu_backend["available"] = true;

  JsonValue out = JsonValue::object();
  out["os"] = "linux";
  out["architecture"] = architecture;
  out["host"] = or_null(state.system.host_name());
  out["cpu"] = processors.empty() ? JsonValue(nullptr) : JsonValue(processors.front());
  out["threads"] = static_cast<std::uint64_t>(processors.size());
  out["physical_cores"] = or_null(state.system.physical_cores());
  out["cpu_usage_percent"] = std::move(usage);
  out["memory_bytes"] = total;
  out["available_memory_bytes"] = available;
  out["used_memory_bytes"] = total - available;
  out["accelerators"] = std::move(accelerators);
  out["discovery"] = std::move(discovery);
  out["sampled_at"] = base::unix_now(clock_);
  out["backends"] = JsonValue::array({std::move(cpu_backend)});
  out["gpu_qualification"] = "requires_engine_test";

  state.cached = out;
  // Taken after the work, so time spent waiting for the tool does not shorten the life of the
  // cached value.
  state.cached_at = clock_.monotonic_now();
  return out;
}

// One inventory for the whole process, created on first use, so callers share its cache and its
// processor baseline.
JsonValue hardware_snapshot() {
  static HardwareInventory inventory;
  return inventory.snapshot();
}

}  // namespace korvel::platform

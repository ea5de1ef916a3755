// One graphics or neural accelerator of the machine (`Accelerator`), one observable client
// of an Intel graphics device (`GpuClient`), their JSON objects as the hardware snapshot
// carries them, and the canonical PCI address text in which the device sources are matched.
//
// Plain values and pure functions; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/base/json/value.hpp"

namespace korvel::platform {

struct GpuClient {
  std::uint64_t client_id = 0;  // "drm-client-id"
  std::string driver;           // "i915" or "xe"
  std::optional<std::uint64_t> allocated_system_bytes;
  std::optional<std::uint64_t> resident_system_bytes;
  std::optional<std::uint64_t> shared_buffers_system_bytes;
  std::map<std::string, std::uint64_t> engine_busy_ns;  // byte order of the names
  std::string scope = "observable_account_client_not_machine";

  friend bool operator==(const GpuClient&, const GpuClient&) = default;
};

struct Accelerator {
  std::string id;    // "sysfs-{kind}-{slot}" or the NVIDIA uuid ("GPU-...")
  std::string kind;  // "gpu" or "npu"
  std::string name;
  std::optional<std::string> vendor;  // "NVIDIA", "Intel", "AMD"
  std::optional<std::uint64_t> memory_bytes;
  std::optional<std::uint64_t> used_memory_bytes;
  std::optional<std::uint64_t> shared_memory_bytes;  // no source fills the four below
  std::optional<bool> integrated;
  std::optional<std::uint64_t> used_shared_memory_bytes;
  std::optional<std::uint64_t> committed_memory_bytes;
  std::optional<std::uint64_t> shared_committed_memory_bytes;
  std::optional<std::string> memory_measurement;  // "driver_used" or none
  std::string metrics_scope = "unknown";          // "machine" or "unknown"
  std::vector<GpuClient> partial_clients;
  std::optional<double> utilization_percent;
  std::string source;  // "sysfs" or "nvidia-smi"
  std::string engine_support;

  friend bool operator==(const Accelerator&, const Accelerator&) = default;
};

// A record with only the given texts set: `engine_support` "unsupported" for an "npu",
// "unverified" otherwise; `metrics_scope` "unknown"; every figure none.
Accelerator new_accelerator(std::string id, std::string kind, std::string name, std::string source);

// The JSON objects: every key present in table order, none as null, a utilization that is
// not finite as null.
base::json::JsonValue serialize_accelerator(const Accelerator& record);
base::json::JsonValue serialize_gpu_client(const GpuClient& client);

// "dddddddd:bb:dd.f" in lower-case hexadecimal.
std::string format_pci_address(std::uint32_t domain, std::uint8_t bus, std::uint8_t device,
                               std::uint8_t function);

// The canonical text of a PCI address written with a 4- or 8-digit domain (either separator
// at each place, either case); none for anything else, a device above 0x1f or a function
// above 7. Nothing is trimmed.
std::optional<std::string> normalize_pci_address(std::string_view text);

}  // namespace korvel::platform

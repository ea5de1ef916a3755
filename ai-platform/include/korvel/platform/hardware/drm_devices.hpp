// The graphics devices and neural accelerators that the kernel lists in sysfs (classes "drm"
// and "accel"), each as an `Accelerator` record, with a completeness flag per kind: a kind
// without devices is complete, a kind whose listing failed is not. At most 128 entries per
// class are looked at. Reads files and links only; never changes anything, never fails.
//
// Stateless; runs on the caller's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "korvel/platform/hardware/accelerator.hpp"
#include "korvel/platform/hardware/drm_clients.hpp"

namespace korvel::platform {

struct DeviceEnumeration {
  std::vector<Accelerator> accelerators;  // all GPUs in listing order, then all NPUs
  bool gpu_complete = false;
  bool npu_complete = false;
};

// Lists the classes under `root` (the programs pass "/sys"); Intel devices are completed by
// read_drm_fdinfo with `clients`.
DeviceEnumeration enumerate_drm_devices(const std::filesystem::path& root,
                                        const DrmClientSources& clients = {});

// The whole file as UTF-8 text without white space at either end; none when it cannot be
// read or is not UTF-8.
std::optional<std::string> read_trimmed_text(const std::filesystem::path& path);

// read_trimmed_text as an unsigned 64-bit decimal number (optional leading "+").
std::optional<std::uint64_t> read_u64_file(const std::filesystem::path& path);

}  // namespace korvel::platform

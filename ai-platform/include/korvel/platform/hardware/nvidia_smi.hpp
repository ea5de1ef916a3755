// NVIDIA graphics devices as NVIDIA's own tool reports them. `query_nvidia_smi` runs
// /usr/bin/nvidia-smi (or, where that is no regular file, /usr/lib/wsl/lib/nvidia-smi) with a
// fixed query, a cleared environment (only SystemRoot, WINDIR, PATH and LD_LIBRARY_PATH are
// passed on), a 2-second limit and a 65536-byte output limit; a tool that runs longer is
// killed and reaped, one that writes more is killed at once. Every failure means "no NVIDIA
// information": nothing is logged.
//
// The query blocks its thread for up to 2 seconds: call it on a blocking thread only. The
// parsing functions are pure. Any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/base/clock.hpp"
#include "korvel/platform/hardware/accelerator.hpp"

namespace korvel::platform {

// The tool's standard output when it exits with status 0 within the time limit and writes
// at most 65536 bytes of UTF-8; none otherwise. Time is read from `clock`.
std::optional<std::string> query_nvidia_smi(
    const base::Clock& clock = base::SystemClock::instance());

// One record per non-empty line ("uuid, name, memory.total MiB, memory.used MiB,
// utilization %, pci.bus_id"); none for the whole text when any line is malformed, when it
// holds more than 64 GPUs, or when it holds none.
std::optional<std::vector<Accelerator>> parse_nvidia_smi_csv(std::string_view text);

// Free device memory in bytes by canonical PCI address; empty when nothing is known or when
// two GPUs report the same address.
std::map<std::string, std::uint64_t> nvidia_free_memory_by_pci(
    const base::Clock& clock = base::SystemClock::instance());
// The same, from the tool's output.
std::map<std::string, std::uint64_t> nvidia_free_memory_from_csv(std::string_view text);

// Removes, keeping the order of the rest, the "gpu" records whose vendor is "NVIDIA".
void drop_sysfs_nvidia_gpus(std::vector<Accelerator>& accelerators);

}  // namespace korvel::platform

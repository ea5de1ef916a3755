// Per-process graphics use of Intel devices (drivers "i915" and "xe"): whether the device has
// memory of its own, asked from its render node through the driver's query interface, and
// the DRM clients of processes of this program's effective user, read from the per-descriptor
// information files under /proc. Every figure is per client and limited to what this account
// can see. Nothing is reported as an error: what cannot be read stays unknown or unlisted.
//
// One call is bounded: 64 entries of the device's "drm" folder, 4096 entries of /proc, 128
// clients, 512 information files opened, 4 MiB read (16384 bytes and 256 lines per file).
// Stateless; runs on the caller's thread (inside the hardware snapshot's lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/platform/hardware/accelerator.hpp"

namespace korvel::platform {

// ioctl(2) as the driver queries use it: 0 on success, -1 with errno set on failure.
using DrmIoctl = std::function<int(int fd, unsigned long request, void* argument)>;

// Where the scan looks. The programs use the defaults; tests point them at fixture trees and
// answer the driver queries themselves.
struct DrmClientSources {
  std::filesystem::path proc = "/proc";
  std::filesystem::path dev_dri = "/dev/dri";
  DrmIoctl ioctl;  // ::ioctl when empty
};

// Sets `record.integrated` (none when unknown) and replaces `record.partial_clients` for the
// device whose sysfs "device" link is `device_link`.
void read_drm_fdinfo(const std::filesystem::path& device_link, std::string_view driver,
                     std::string_view pci_slot, Accelerator& record,
                     const DrmClientSources& sources = {});

// One parsed client information file: key to value, both trimmed.
using FdinfoFields = std::map<std::string, std::string, std::less<>>;

enum class FdinfoUnit { bytes, ns };

// "N", "N KiB", "N MiB" for bytes; "N ns" for ns; none for anything else or an overflow.
std::optional<std::uint64_t> parse_fdinfo_quantity(std::string_view value, FdinfoUnit unit);

// The bytes of "drm-{k}-system", or when that key is absent of "drm-{k}-memory".
std::optional<std::uint64_t> read_fdinfo_memory(const FdinfoFields& file, std::string_view k);

// Whether a device is integrated, from the answers of the two drivers' queries: the i915
// memory-regions answer and the xe configuration answer, `length` bytes each.
std::optional<bool> integrated_from_i915_regions(const unsigned char* answer, std::size_t length);
std::optional<bool> integrated_from_xe_config(const unsigned char* answer, std::size_t length);

}  // namespace korvel::platform

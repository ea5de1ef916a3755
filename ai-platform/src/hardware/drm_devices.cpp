/*
 * Lists the graphics and neural accelerators that sysfs exposes, one record per underlying device.
 * For each class directory, the numbered entries are resolved to their device, described from the
 * small text files beside it, and added unless a record with the same id is already there. A
 * helper that finds no usable value returns none, so a missing figure leaves its field unset
 * instead of failing the device. Each class also gets a completeness flag, which tells a machine
 * without such devices apart from one whose devices could not be read or recognised.
 */
#include "korvel/platform/hardware/drm_devices.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <string_view>

#include "korvel/base/utf8.hpp"
#include "korvel/base/unicode_text.hpp"
#include "korvel/platform/fd_io.hpp"
#include "system_text.hpp"

namespace korvel::platform {
namespace {

namespace fs = std::filesystem;
using detail::Listing;

// Counts listing steps, not accepted devices: skipped names and failed reads use it up too, so a
// directory that keeps failing still ends the loop.
constexpr std::size_t class_entry_limit = 128;

// The class directory under sysfs, the kind its records carry, and the name that must precede the
// number of an entry.
struct DeviceClass {
  std::string_view directory;
  std::string_view kind;
  std::string_view entry_prefix;
};
constexpr std::array<DeviceClass, 2> device_classes = {{
    {"drm", "gpu", "card"},
    {"accel", "npu", "accel"},
}};

// An entry of the accel class is reported as an NPU when its driver is one of these; see the end
// of describe().
constexpr std::array<std::string_view, 5> npu_drivers = {"ivpu", "intel_vpu", "amdxdna", "ethosu",
                                                         "ethos-u"};

// The hexadecimal vendor id turned into a name. An unlisted id gives none, just like an unreadable
// file, so callers cannot tell the two apart.
std::optional<std::string> vendor_of(const fs::path& device) {
  auto text = read_trimmed_text(device / "vendor");
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  // parse_u32_hex takes bare digits and would stop at the "x", so "0x10de" has to become "10de"
  // first.
  while (digits.substr(0, 2) == "0x")
    digits.remove_prefix(2);
  const auto id = detail::parse_u32_hex(digits);
  if (!id) return std::nullopt;
  switch (*id) {
    case 0x1002:
    case 0x1022:
      return "AMD";
    case 0x10de:
      return "NVIDIA";
    case 0x8086:
      return "Intel";
    default:
      return std::nullopt;
  }
}

// The last component of the target of the link "driver".
std::optional<std::string> driver_of(const fs::path& device) {
  std::error_code error;
  // Reads the link itself without following it: a target ending in "drivers/amdgpu" gives
  // "amdgpu".
  const fs::path target = fs::read_symlink(device / "driver", error);
  if (error) return std::nullopt;
  const std::string last = target.filename().native();
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  return base::decode_utf8_lossy(last);
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The record of one class entry; none (and `complete` false) when its device cannot be
// resolved.
std::optional<Accelerator> describe(const fs::path& entry, std::string_view kind,
                                    const DrmClientSources& clients, bool& complete) {
  // The sysfs files are read through this link; the resolved path below serves to name the slot.
  const fs::path device = entry / "device";
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(device.c_str(), nullptr), &::free);
  if (!resolved) {
    complete = false;
    return std::nullopt;
  }
  // The last component of the real path identifies the device whatever its entry number is, so a
  // device at ".../0000:03:00.0" gets the id "sysfs-gpu-0000:03:00.0".
  const std::string slot = base::decode_utf8_lossy(fs::path(resolved.get()).filename().native());
  if (slot.empty()) {
    complete = false;
    return std::nullopt;
  }
  const auto vendor = vendor_of(device);
  const auto driver = driver_of(device);
  // The name falls back from the product name to the label, then the driver, and last to a made-up
  // one such as "AMD GPU" or "PCI NPU".
  std::optional<std::string> name = read_trimmed_text(device / "product_name");
  if (!name) name = read_trimmed_text(device / "label");
  if (!name) name = driver;
  if (!name) name = vendor.value_or("PCI") + " " + upper(kind);

  Accelerator record = new_accelerator("sysfs-" + std::string(kind) + "-" + slot, std::string(kind),
                                       std::move(*name), "sysfs");
  record.vendor = vendor;
  if (auto total = read_u64_file(device / "mem_info_vram_total"); total && *total != 0)
    record.memory_bytes = total;
  // Used memory is kept only beside a known total that it does not exceed, so total minus used
  // cannot wrap below zero. This must come after the total is read.
  if (auto used = read_u64_file(device / "mem_info_vram_used");
      used && record.memory_bytes && *used <= *record.memory_bytes)
    record.used_memory_bytes = used;
  if (auto busy = read_u64_file(device / "gpu_busy_percent"); busy && *busy <= 100)
    record.utilization_percent = static_cast<double>(*busy);
  // Scope and measurement describe usage figures, so a record with nothing but a total does not
  // get them here.
  if (record.utilization_percent || record.used_memory_bytes) {
    record.metrics_scope = "machine";
    record.memory_measurement = "driver_used";
  }
  if (vendor == "Intel" && (driver == "xe" || driver == "i915"))
    read_drm_fdinfo(device, *driver, slot, record, clients);
  // An NPU with a missing or unlisted driver is left out, and the class is marked incomplete so
  // that its absence is not taken for "no NPU".
  if (kind == "npu" && (!driver || std::find(npu_drivers.begin(), npu_drivers.end(), *driver) ==
                                       npu_drivers.end())) {
    complete = false;
    return std::nullopt;
  }
  return record;
}

}  // namespace

// None means unreadable or not UTF-8; a file of nothing but white space gives an empty string
// instead.
std::optional<std::string> read_trimmed_text(const fs::path& path) {
  auto bytes = read_file(path);
  if (!bytes || !base::is_valid_utf8(*bytes)) return std::nullopt;
  return std::string(base::trim_unicode_white_space(*bytes));
}

std::optional<std::uint64_t> read_u64_file(const fs::path& path) {
  auto text = read_trimmed_text(path);
  if (!text) return std::nullopt;
  return detail::parse_u64_decimal(*text);
}

DeviceEnumeration enumerate_drm_devices(const fs::path& root, const DrmClientSources& clients) {
  DeviceEnumeration found;
  for (const DeviceClass& device_class : device_classes) {
    // A reference into the result: both the early exit and the end of the loop body set the flag
    // of the class in hand.
    bool& flag = device_class.kind == "gpu" ? found.gpu_complete : found.npu_complete;
    const fs::path directory = root / "class" / device_class.directory;
    int error = 0;
    auto listing = Listing::open(directory, error);
    if (!listing) {
      // A missing class directory means the kernel offers no such devices, which is a complete
      // answer; any other error, such as denied access, is not.
      flag = error == ENOENT;
      continue;
    }
    bool complete = true;
    std::string raw;
    for (std::size_t read = 0; read < class_entry_limit; ++read) {
      const auto step = listing->next(raw);
      if (step == Listing::Step::end) break;
      if (step == Listing::Step::failed) {
        complete = false;
        continue;
      }
      // The decoded name serves the pattern test alone. The path is built from the raw bytes,
      // because lossy decoding can change them.
      const std::string name = base::decode_utf8_lossy(raw);
      // Passes "card0" but not connector entries such as "card0-DP-1", which lie in the same
      // directory.
      if (!detail::is_numbered(name, device_class.entry_prefix)) continue;
      auto record = describe(directory / raw, device_class.kind, clients, complete);
      if (!record) continue;
      // Two entries can lead to one device; the first is kept. The id contains the kind, so a GPU
      // and an NPU record never replace each other.
      const bool seen = std::any_of(found.accelerators.begin(), found.accelerators.end(),
                                    [&](const Accelerator& a) { return a.id == record->id; });
      if (!seen) found.accelerators.push_back(std::move(*record));
    }
    flag = complete;
  }
  return found;
}

}  // namespace korvel::platform

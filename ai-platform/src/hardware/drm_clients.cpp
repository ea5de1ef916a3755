/*
 * Fills in two parts of an accelerator record on Linux: whether the GPU is integrated, asked of
 * the xe or i915 driver by ioctl, and which clients use it, read from the fdinfo files of this
 * account's processes. read_drm_fdinfo runs both steps, and neither depends on the other's
 * success. Drivers' answers are length-checked before they are decoded, and the walk through proc
 * runs under fixed limits on entries, opens, bytes and clients. Whatever cannot be read or parsed
 * leaves a value empty or a client out; no error is reported to the caller.
 */
#include "korvel/platform/hardware/drm_clients.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <set>
#include <vector>

#include "korvel/base/unique_fd.hpp"
#include "korvel/base/utf8.hpp"
#include "korvel/base/unicode_text.hpp"
#include "korvel/platform/fd_io.hpp"
#include "system_text.hpp"

namespace korvel::platform {
namespace {

namespace fs = std::filesystem;
using detail::Listing;

// The two drivers' query interfaces, laid out as their kernel headers declare them.

// DRM_IOCTL_XE_DEVICE_QUERY takes struct drm_xe_device_query.
struct XeDeviceQuery {
  std::uint64_t extensions;
  std::uint32_t query;
  std::uint32_t size;
  std::uint64_t data;
  std::uint64_t reserved[2];
};
// The kernel reads and writes this memory by offset, so a changed layout has to stop the build
// instead of corrupting a query.
static_assert(sizeof(XeDeviceQuery) == 40);
static_assert(offsetof(XeDeviceQuery, query) == 8);
static_assert(offsetof(XeDeviceQuery, size) == 12);
static_assert(offsetof(XeDeviceQuery, data) == 16);
static_assert(offsetof(XeDeviceQuery, reserved) == 24);
// The request number carries the struct size: the 0x28 in it is 40 bytes. Size and number must
// change together.
constexpr unsigned long xe_device_query = 0xc0286440;  // _IOWR('d', 0x40, 40 bytes)
constexpr std::uint32_t xe_query_config = 2;

// DRM_IOCTL_I915_QUERY takes struct drm_i915_query, which points at drm_i915_query_item.
struct I915Query {
  std::uint32_t num_items;
  std::uint32_t flags;
  std::uint64_t items_ptr;
};
static_assert(sizeof(I915Query) == 16);
static_assert(offsetof(I915Query, items_ptr) == 8);
struct I915QueryItem {
  std::uint64_t query_id;
  std::int32_t length;
  std::uint32_t flags;
  std::uint64_t data_ptr;
};
static_assert(sizeof(I915QueryItem) == 24);
static_assert(offsetof(I915QueryItem, length) == 8);
static_assert(offsetof(I915QueryItem, flags) == 12);
static_assert(offsetof(I915QueryItem, data_ptr) == 16);
constexpr unsigned long i915_query = 0xc0106479;  // _IOWR('d', 0x79, 16 bytes)
constexpr std::uint64_t i915_query_memory_regions = 4;

// struct drm_i915_query_memory_regions: a count, then 88-byte regions from offset 16, each
// with its memory class (u16) at 0 and its probed size (u64) at 8.
struct I915MemoryRegion {
  std::uint16_t memory_class;
  std::uint16_t memory_instance;
  std::uint32_t rsvd0;
  std::uint64_t probed_size;
  std::uint64_t unallocated_size;
  std::uint64_t rsvd1[8];
};
static_assert(sizeof(I915MemoryRegion) == 88);
static_assert(offsetof(I915MemoryRegion, probed_size) == 8);
constexpr std::size_t i915_regions_offset = 16;

// Upper bound on a length reported by a driver, checked before a buffer of that length is
// allocated.
constexpr std::size_t query_buffer_limit = 65536;

constexpr std::size_t drm_entry_limit = 64;
// This and the client, open and total byte limits span the whole walk through proc; the file
// limits below apply to one file each.
constexpr std::size_t proc_entry_limit = 4096;
constexpr std::size_t client_limit = 128;
constexpr std::size_t file_open_limit = 512;
constexpr std::size_t total_byte_limit = 4 * 1024 * 1024;
constexpr std::size_t file_byte_limit = 16384;
constexpr std::size_t file_line_limit = 256;
constexpr std::size_t engine_name_limit = 64;

// memcpy avoids an unaligned or wrongly typed read from the byte buffer. The caller must have
// checked that sizeof(T) bytes are there.
template <class T>
T load(const unsigned char* bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

int call_ioctl(const DrmClientSources& sources, int fd, unsigned long request, void* argument) {
  // A supplied ioctl stands in for the system call and gets no retry on interruption from here.
  if (sources.ioctl) return sources.ioctl(fd, request, argument);
  return retry_interrupted([&] { return ::ioctl(fd, request, argument); });
}

// The render node of the device, opened; none when the search stops without one.
base::UniqueFd find_render_node(const fs::path& device_link, const DrmClientSources& sources) {
  int error = 0;
  auto listing = Listing::open(device_link / "drm", error);
  if (!listing) return {};
  std::string name;
  // Failed and skipped entries count towards the limit too, so a listing that keeps failing still
  // ends.
  for (std::size_t read = 0; read < drm_entry_limit; ++read) {
    const auto step = listing->next(name);
    if (step == Listing::Step::end) break;
    if (step == Listing::Step::failed || !detail::is_numbered(name, "renderD")) continue;
    // The text has the form "226:128", which splits into major 226 and minor 128. From here on a
    // failure gives up the search, whereas a node with other numbers only moves it to the next
    // entry.
    auto dev = read_file(device_link / "drm" / name / "dev");
    if (!dev || !base::is_valid_utf8(*dev)) return {};
    const std::string_view numbers = base::trim_unicode_white_space(*dev);
    const std::size_t colon = numbers.find(':');
    if (colon == std::string_view::npos) return {};
    const auto major = detail::parse_u32_decimal(numbers.substr(0, colon));
    const auto minor = detail::parse_u32_decimal(numbers.substr(colon + 1));
    if (!major || !minor) return {};
    // The name alone proves nothing, so the numbers are compared on the opened descriptor;
    // replacing the path after the open cannot change what was checked.
    base::UniqueFd node(retry_interrupted([&] {
      return ::open((sources.dev_dri / name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    }));
    if (!node) return {};
    struct stat info {};
    if (::fstat(node.get(), &info) != 0) return {};
    if (S_ISCHR(info.st_mode) && ::major(info.st_rdev) == *major && ::minor(info.st_rdev) == *minor)
      return node;
  }
  return {};
}

// Asks twice: the first call, with no buffer, gets the size, and the second fills a buffer of that
// size.
std::optional<bool> ask_xe(int node, const DrmClientSources& sources) {
  XeDeviceQuery query{};
  query.query = xe_query_config;
  if (call_ioctl(sources, node, xe_device_query, &query) != 0) return std::nullopt;
  const std::uint32_t size = query.size;
  // 24 bytes are an 8-byte header and two 8-byte values, the least integrated_from_xe_config can
  // use.
  if (size < 24 || size > query_buffer_limit) return std::nullopt;
  std::vector<unsigned char> answer(size, 0);
  // The driver has written into query, so it is built afresh for the second call.
  query = XeDeviceQuery{};
  query.query = xe_query_config;
  query.size = size;
  query.data = reinterpret_cast<std::uintptr_t>(answer.data());
  // A size that differs from the first call means the answer does not match the buffer, and it is
  // dropped.
  if (call_ioctl(sources, node, xe_device_query, &query) != 0 || query.size != size)
    return std::nullopt;
  return integrated_from_xe_config(answer.data(), answer.size());
}

// Same two steps as ask_xe, but the length comes back in the item, not in the query.
std::optional<bool> ask_i915(int node, const DrmClientSources& sources) {
  I915QueryItem item{};
  item.query_id = i915_query_memory_regions;
  I915Query query{};
  query.num_items = 1;
  query.items_ptr = reinterpret_cast<std::uintptr_t>(&item);
  if (call_ioctl(sources, node, i915_query, &query) != 0) return std::nullopt;
  const std::int32_t length = item.length;
  // The length is signed, and a negative one is turned away by the lower bound as well.
  if (length < 16 || length > static_cast<std::int32_t>(query_buffer_limit)) return std::nullopt;
  std::vector<unsigned char> answer(static_cast<std::size_t>(length), 0);
  // Rewritten in place, so the items_ptr set above still points at it for the second call.
  item = I915QueryItem{};
  item.query_id = i915_query_memory_regions;
  item.length = length;
  item.data_ptr = reinterpret_cast<std::uintptr_t>(answer.data());
  if (call_ioctl(sources, node, i915_query, &query) != 0 || item.length != length)
    return std::nullopt;
  return integrated_from_i915_regions(answer.data(), answer.size());
}

// The fields of one information file; none when a line looked at has no colon or a key
// comes twice.
std::optional<FdinfoFields> parse_fdinfo(std::string_view text) {
  FdinfoFields fields;
  std::size_t lines = 0;
  bool valid = true;
  detail::for_each_line(text, [&](std::string_view line) {
    // Reading stops quietly at the 257th line; the fields gathered so far stay valid.
    if (lines++ == file_line_limit) return false;
    // Only the first colon splits, so "drm-pdev: 0000:03:00.0" keeps the full address as its
    // value.
    const std::size_t colon = line.find(':');
    // The assignment also yields the false that stops the walk.
    if (colon == std::string_view::npos) return valid = false;
    const std::string_view key = base::trim_unicode_white_space(line.substr(0, colon));
    const std::string_view value = base::trim_unicode_white_space(line.substr(colon + 1));
    if (!fields.emplace(std::string(key), std::string(value)).second) return valid = false;
    return true;
  });
  if (!valid) return std::nullopt;
  return fields;
}

// The view points into the map's own string and is good only while file lives unchanged.
std::optional<std::string_view> field(const FdinfoFields& file, std::string_view key) {
  const auto found = file.find(key);
  if (found == file.end()) return std::nullopt;
  return std::string_view(found->second);
}

// The client of `file` when it belongs to the device.
std::optional<GpuClient> client_of(const FdinfoFields& file, std::string_view driver,
                                   std::string_view pci_slot) {
  // A missing key gives an empty optional, which is unequal to any driver name, so it is refused
  // too.
  if (field(file, "drm-driver") != driver) return std::nullopt;
  const auto pdev = field(file, "drm-pdev");
  if (!pdev) return std::nullopt;
  // Both addresses are normalised first, so a four-digit domain matches the same domain written
  // with eight digits.
  const auto client_address = normalize_pci_address(*pdev);
  const auto device_address = normalize_pci_address(pci_slot);
  if (!client_address || !device_address || *client_address != *device_address) return std::nullopt;
  const auto id_text = field(file, "drm-client-id");
  const auto id = id_text ? detail::parse_u64_decimal(*id_text) : std::nullopt;
  if (!id) return std::nullopt;

  GpuClient client;
  client.client_id = *id;
  client.driver = std::string(driver);
  constexpr std::string_view engine_prefix = "drm-engine-";
  // The keys are sorted, so those with the prefix stand together: start at the first and stop at
  // the first without it.
  for (auto it = file.lower_bound(engine_prefix); it != file.end(); ++it) {
    const std::string_view key = it->first;
    if (key.substr(0, engine_prefix.size()) != engine_prefix) break;
    const std::string_view engine = key.substr(engine_prefix.size());
    // "drm-engine-capacity-" keys share the prefix but do not hold busy time.
    if (engine.substr(0, 9) == "capacity-" || engine.size() > engine_name_limit) continue;
    // A quantity that does not parse drops this engine alone, not the client.
    if (auto busy = parse_fdinfo_quantity(it->second, FdinfoUnit::ns))
      client.engine_busy_ns.emplace(std::string(engine), *busy);
  }
  client.allocated_system_bytes = read_fdinfo_memory(file, "total");
  client.resident_system_bytes = read_fdinfo_memory(file, "resident");
  client.shared_buffers_system_bytes = read_fdinfo_memory(file, "shared");
  return client;
}

// The clients of the device among this account's processes, in the order found.
std::vector<GpuClient> collect_clients(std::string_view driver, std::string_view pci_slot,
                                       const DrmClientSources& sources) {
  std::vector<GpuClient> clients;
  // One client can show up under several descriptors or processes; its id is kept here so that
  // only the first sighting is recorded.
  std::set<std::uint64_t> taken;
  std::size_t opened = 0;
  std::size_t total = 0;
  const uid_t account = ::geteuid();
  int error = 0;
  auto processes = Listing::open(sources.proc, error);
  if (!processes) return clients;
  std::string pid;
  std::string fd_name;
  for (std::size_t read = 0; read < proc_entry_limit && clients.size() < client_limit; ++read) {
    const auto step = processes->next(pid);
    if (step == Listing::Step::end) break;
    if (step == Listing::Step::failed || !detail::is_numbered(pid, "")) continue;
    struct stat owner {};
    // Also skips a process that ended after its name was listed.
    if (::lstat((sources.proc / pid).c_str(), &owner) != 0 || owner.st_uid != account) continue;
    const fs::path fdinfo = sources.proc / pid / "fdinfo";
    auto descriptors = Listing::open(fdinfo, error);
    if (!descriptors) continue;
    for (;;) {
      // Checked before each descriptor; once a limit is reached, the clients found so far are the
      // result.
      if (clients.size() >= client_limit || opened >= file_open_limit || total >= total_byte_limit)
        return clients;
      const auto next = descriptors->next(fd_name);
      if (next == Listing::Step::end) break;
      // A listing that fails once is not read further: nothing bounds its retries.
      if (next == Listing::Step::failed) break;
      // Counted before the read, so attempts that fail use up the allowance as well.
      ++opened;
      // Asks for one byte more than allowed: 16385 bytes back show that the file is too long,
      // where 16384 could not tell.
      auto text = read_file_up_to(fdinfo / fd_name, file_byte_limit + 1, O_NOFOLLOW);
      if (!text || !base::is_valid_utf8(*text)) continue;
      // Added before the length check, so files refused for their length still count towards the
      // total.
      total += text->size();
      if (text->size() > file_byte_limit) continue;
      auto file = parse_fdinfo(*text);
      if (!file) continue;
      auto client = client_of(*file, driver, pci_slot);
      // The id is inserted only after client_of has accepted the file, so another device's client
      // cannot block an id.
      if (!client || !taken.insert(client->client_id).second) continue;
      clients.push_back(std::move(*client));
    }
  }
  return clients;
}

}  // namespace

// For bytes, "12 KiB" gives 12288 and a bare "12" gives 12; for ns the unit must be written, so
// "12 ns" gives 12 and "12" gives nothing.
std::optional<std::uint64_t> parse_fdinfo_quantity(std::string_view value, FdinfoUnit unit) {
  std::string_view words[3];
  const std::size_t count = detail::split_words(value, words, 3);
  // The third slot exists only to notice surplus words.
  if (count == 0 || count == 3) return std::nullopt;
  const auto number = detail::parse_u64_decimal(words[0]);
  if (!number) return std::nullopt;
  // Zero stands for a unit not recognised and is refused below.
  std::uint64_t multiplier = 0;
  if (unit == FdinfoUnit::ns) {
    if (count == 2 && words[1] == "ns") multiplier = 1;
  } else if (count == 1) {
    multiplier = 1;
  } else if (words[1] == "KiB") {
    multiplier = 1024;
  } else if (words[1] == "MiB") {
    multiplier = 1048576;
  }
  if (multiplier == 0) return std::nullopt;
  std::uint64_t bytes = 0;
  // A product beyond 64 bits gives nothing instead of a wrapped number.
  if (__builtin_mul_overflow(*number, multiplier, &bytes)) return std::nullopt;
  return bytes;
}

std::optional<std::uint64_t> read_fdinfo_memory(const FdinfoFields& file, std::string_view k) {
  const std::string prefix = "drm-" + std::string(k);
  auto value = field(file, prefix + "-system");
  // For "total" this tries drm-total-system, then drm-total-memory. The second is used only when
  // the first is absent; a malformed first value gives nothing.
  if (!value) value = field(file, prefix + "-memory");
  if (!value) return std::nullopt;
  return parse_fdinfo_quantity(*value, FdinfoUnit::bytes);
}

std::optional<bool> integrated_from_i915_regions(const unsigned char* answer, std::size_t length) {
  if (length < 4) return std::nullopt;
  const auto count = load<std::uint32_t>(answer);
  // The count is bounded before it is trusted as a loop limit: two regions need 16 + 2 * 88 = 192
  // bytes, and a shorter answer is refused.
  if (count < 1 || count > 64 || length < i915_regions_offset + sizeof(I915MemoryRegion) * count)
    return std::nullopt;
  bool device_memory = false;
  for (std::uint32_t i = 0; i < count; ++i) {
    const unsigned char* region = answer + i915_regions_offset + sizeof(I915MemoryRegion) * i;
    const auto memory_class =
        load<std::uint16_t>(region + offsetof(I915MemoryRegion, memory_class));
    const auto probed = load<std::uint64_t>(region + offsetof(I915MemoryRegion, probed_size));
    // One region with no size or an unknown class voids the whole answer, since a guess from the
    // rest could be wrong.
    if (probed == 0 || memory_class > 1) return std::nullopt;
    // A single region of class 1 is enough to make the device not integrated.
    device_memory = device_memory || memory_class == 1;
  }
  return !device_memory;
}

std::optional<bool> integrated_from_xe_config(const unsigned char* answer, std::size_t length) {
  if (length < 8) return std::nullopt;
  const auto count = load<std::uint32_t>(answer);
  // The count is of 8-byte values after an 8-byte header. At least two are needed because the
  // flags are the second one, at offset 8 + 8 = 16.
  if (count < 2 || count > 64 || length < 8 + 8 * std::size_t{count}) return std::nullopt;
  const auto flags = load<std::uint64_t>(answer + 16);
  // Bit 0 set means the device is not integrated.
  return (flags & 1) == 0;
}

void read_drm_fdinfo(const fs::path& device_link, std::string_view driver,
                     std::string_view pci_slot, Accelerator& record,
                     const DrmClientSources& sources) {
  // Stays empty when no node is found, the driver is neither xe nor i915, or the query fails; the
  // assignment below then clears any earlier value in the record.
  std::optional<bool> integrated;
  if (base::UniqueFd node = find_render_node(device_link, sources)) {
    if (driver == "xe") {
      integrated = ask_xe(node.get(), sources);
    } else if (driver == "i915") {
      integrated = ask_i915(node.get(), sources);
    }
  }
  record.integrated = integrated;
  record.partial_clients = collect_clients(driver, pci_slot, sources);
}

}  // namespace korvel::platform

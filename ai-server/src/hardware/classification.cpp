/*
 * Recommends a model class for a machine from its graphics devices and its memory. The JSON device
 * list is read into records, the dedicated device with the most memory is rated first, and
 * integrated devices are then rated by the RAM table. An integrated device replaces the dedicated
 * result only when it reaches a higher class or when there was none. The result also says on which
 * basis it was reached.
 */
#include "korvel/server/hardware/classification.hpp"

#include <algorithm>

namespace korvel::server::hardware {
namespace {

using base::json::JsonValue;

constexpr std::uint64_t gib = 1073741824;
constexpr std::uint64_t mib = 1048576;

// Class ranks for every comparison: no class 0, then the table's order.
int rank_of(const std::optional<std::string>& tier) {
  if (!tier) return 0;
  const auto& table = ram_class_table();
  for (std::size_t i = 0; i < table.size(); ++i)
    if (table[i].class_name == *tier) return static_cast<int>(i) + 1;
  return 0;
}

// Empty when the member is missing, so callers can tell an unknown size from a size of 0.
std::optional<std::uint64_t> unsigned_member(const JsonValue& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end()) return std::nullopt;
  return base::json::non_negative_integer(*found);
}

// The upper limits lie a little under the round sizes: 16 GiB is 16384 MiB, above 16000, and so
// gives medium. Exactly 16000 MiB is still basic. The two lower limits include their own value,
// and less than 4 GiB gives no class.
std::optional<std::string> dedicated_class(std::uint64_t memory) {
  if (memory > 32000 * mib) return "advanced";
  if (memory > 16000 * mib) return "medium";
  if (memory >= 8 * gib) return "basic";
  if (memory >= 4 * gib) return "mini";
  return std::nullopt;
}

// The highest row an integrated device reaches with total `total`, usable `usable` memory.
std::optional<std::string> shared_class(const GpuAccelerator& device, std::uint64_t total,
                                        std::uint64_t usable) {
  std::optional<std::string> reached;
  // The table rises from row to row, so the last row that fits is the highest. A device that
  // reports no shared limit is not held back by one.
  for (const RamClass& row : ram_class_table()) {
    if (total >= row.minimum_total_ram_bytes && usable >= row.estimated_ram_budget_bytes &&
        (!device.shared_memory_bytes ||
         *device.shared_memory_bytes >= row.estimated_gpu_allocation_bytes))
      reached = row.class_name;
  }
  return reached;
}

}  // namespace

// The order matters: rank_of takes a class's rank from its position, so mini is 1 and advanced is
// 4.
const std::vector<RamClass>& ram_class_table() {
  static const std::vector<RamClass> table = {
      {"mini", 12 * gib, 8 * gib, 4 * gib},
      {"basic", 24 * gib, 16 * gib, 8 * gib},
      {"medium", 48 * gib, 32 * gib, 16 * gib},
      {"advanced", 96 * gib, 64 * gib, 32 * gib},
  };
  return table;
}

std::optional<GpuAccelerator> read_gpu_accelerator(const JsonValue& element) {
  if (!element.is_object()) return std::nullopt;
  const auto id = element.find("id");
  if (id == element.end() || !id->is_string()) return std::nullopt;
  GpuAccelerator record;
  record.id = id->get<std::string>();
  record.memory_bytes = unsigned_member(element, "memory_bytes");
  record.shared_memory_bytes = unsigned_member(element, "shared_memory_bytes");
  // Anything but a boolean leaves the flag unset, which is later treated differently from false.
  if (const auto integrated = element.find("integrated");
      integrated != element.end() && integrated->is_boolean())
    record.integrated = integrated->get<bool>();
  return record;
}

std::optional<GpuAccelerator> gpu_accelerator_from_json(const JsonValue& element) {
  if (!element.is_object()) return std::nullopt;
  const auto kind = element.find("kind");
  if (kind == element.end() || !kind->is_string() || kind->get_ref<const std::string&>() != "gpu")
    return std::nullopt;
  return read_gpu_accelerator(element);
}

std::vector<GpuAccelerator> graphics_accelerators(const JsonValue* accelerators) {
  std::vector<GpuAccelerator> found;
  if (accelerators == nullptr || !accelerators->is_array()) return found;
  for (const JsonValue& element : *accelerators)
    if (auto record = gpu_accelerator_from_json(element)) found.push_back(std::move(*record));
  return found;
}

std::vector<std::pair<std::string, std::optional<std::uint64_t>>> dedicated_accelerators(
    const std::vector<GpuAccelerator>& accelerators) {
  std::vector<std::pair<std::string, std::optional<std::uint64_t>>> dedicated;
  // A device with an unset flag counts as dedicated too; only a clear true keeps it out.
  for (const GpuAccelerator& record : accelerators)
    if (record.integrated != true) dedicated.emplace_back(record.id, record.memory_bytes);
  return dedicated;
}

ModelRecommendation classify_hardware(const JsonValue* accelerators, bool gpu_complete,
                                      std::uint64_t total_memory, std::uint64_t available_memory) {
  const std::vector<GpuAccelerator> gpus = graphics_accelerators(accelerators);
  const auto dedicated = dedicated_accelerators(gpus);

  ModelRecommendation result;
  // The dedicated device with the most memory; the last of equals.
  for (const auto& [id, memory] : dedicated) {
    // Devices of unknown memory are passed over here but still affect the basis below.
    if (memory && (!result.dedicated_vram_bytes || *memory >= *result.dedicated_vram_bytes)) {
      result.gpu_id = id;
      result.dedicated_vram_bytes = memory;
    }
  }
  if (result.dedicated_vram_bytes) result.tier = dedicated_class(*result.dedicated_vram_bytes);
  if (result.tier) {
    result.basis = "gpu";
  } else {
    // "cpu" is claimed only when the device list is complete and no gap in it could hide a better
    // device; otherwise the basis is "unknown".
    const bool unknown_memory =
        std::any_of(dedicated.begin(), dedicated.end(), [](const auto& d) { return !d.second; });
    const bool unknown_integration = std::any_of(
        gpus.begin(), gpus.end(), [](const GpuAccelerator& g) { return !g.integrated; });
    result.basis = !gpu_complete || unknown_memory || unknown_integration ? "unknown" : "cpu";
  }

  // A quarter of the memory is kept back, but at least 4 GiB. With 32 GiB, 8 are reserved and 24
  // usable; with 12 GiB, 4 are reserved and 8 usable.
  const std::uint64_t reserved = std::max(total_memory / 4, 4 * gib);
  // With 3 GiB in total the reserve is larger than the memory, and the unsigned subtraction would
  // wrap round.
  const std::uint64_t usable = total_memory >= reserved ? total_memory - reserved : 0;
  // A total of 0 never counts as pressure.
  result.current_memory_pressure = total_memory != 0 && available_memory < reserved;

  const GpuAccelerator* chosen = nullptr;
  std::optional<std::string> chosen_class;
  for (const GpuAccelerator& device : gpus) {
    if (device.integrated != true) continue;
    auto reached = shared_class(device, total_memory, usable);
    // The first integrated device is taken even without a class; later ones must rank strictly
    // higher, so the earlier of equals stays.
    if (chosen == nullptr || rank_of(reached) > rank_of(chosen_class)) {
      chosen = &device;
      chosen_class = std::move(reached);
    }
  }
  // On equal rank the dedicated device wins. Without a dedicated class the integrated device is
  // reported even if it reached none, and the tier then stays empty.
  if (chosen != nullptr && (!result.tier || rank_of(chosen_class) > rank_of(result.tier))) {
    result.tier = chosen_class;
    result.basis = "shared_ram_table";
    result.gpu_id = chosen->id;
    result.dedicated_vram_bytes.reset();
    result.total_ram_bytes = total_memory;
    result.reserved_ram_bytes = reserved;
    result.estimated_usable_ram_bytes = usable;
    result.shared_limit_bytes = chosen->shared_memory_bytes;
    result.ram_class_table = ram_class_table();
  }
  return result;
}

JsonValue gpu_tier_to_value(const ModelRecommendation& recommendation) {
  return base::json::to_json_value(recommendation);
}

}  // namespace korvel::server::hardware

// The indicative model class of this machine, as the hardware answer's
// "model_recommendation" carries it: from the dedicated memory of its largest graphics device,
// or, for a graphics device that uses system memory, from the class table of system memory.
// It never runs an engine ("qualification" says so).
//
// Also the rules that draw graphics accelerators out of a hardware sample's "accelerators":
// each element that is a "gpu" with a text id becomes a `GpuAccelerator`; the dedicated ones
// are those not known to be integrated.
//
// Plain values and pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "korvel/base/json.hpp"

namespace korvel::server::hardware {

struct GpuAccelerator {
  std::string id;
  std::optional<std::uint64_t> memory_bytes;  // dedicated memory
  std::optional<bool> integrated;
  std::optional<std::uint64_t> shared_memory_bytes;

  friend bool operator==(const GpuAccelerator&, const GpuAccelerator&) = default;
};

// One row of the class table of system memory.
struct RamClass {
  std::string class_name;  // written as "class"
  std::uint64_t minimum_total_ram_bytes = 0;
  std::uint64_t estimated_ram_budget_bytes = 0;
  std::uint64_t estimated_gpu_allocation_bytes = 0;

  friend bool operator==(const RamClass&, const RamClass&) = default;
};

struct ModelRecommendation {
  std::optional<std::string> tier;  // "mini", "basic", "medium", "advanced"
  std::string basis;                // "gpu", "cpu", "unknown", "shared_ram_table"
  std::optional<std::string> gpu_id;
  std::optional<std::uint64_t> dedicated_vram_bytes;
  std::optional<std::uint64_t> total_ram_bytes;
  std::optional<std::uint64_t> reserved_ram_bytes;
  std::optional<std::uint64_t> estimated_usable_ram_bytes;
  std::optional<std::uint64_t> shared_limit_bytes;
  bool current_memory_pressure = false;
  std::string qualification = "indicative_class_not_local_validation";
  std::vector<RamClass> ram_class_table;

  friend bool operator==(const ModelRecommendation&, const ModelRecommendation&) = default;
};

// The four rows, "mini" first.
const std::vector<RamClass>& ram_class_table();

// The record of one element of "accelerators" when it is an object with a text "id" (its
// "kind" is not looked at); figures that are not non-negative integers, or an "integrated"
// that is not a boolean, are absent.
std::optional<GpuAccelerator> read_gpu_accelerator(const base::json::JsonValue& element);

// The same for an element whose "kind" is the text "gpu"; none for any other element.
std::optional<GpuAccelerator> gpu_accelerator_from_json(const base::json::JsonValue& element);

// The graphics accelerators of a sample's "accelerators" (none when it is not an array), in
// order.
std::vector<GpuAccelerator> graphics_accelerators(const base::json::JsonValue* accelerators);

// (id, memory) of the accelerators whose `integrated` is not true, in order.
std::vector<std::pair<std::string, std::optional<std::uint64_t>>> dedicated_accelerators(
    const std::vector<GpuAccelerator>& accelerators);

// The recommendation from the sample's "accelerators" (null or absent: none), whether its
// GPU discovery is complete, and its total and available memory (0 when unknown).
ModelRecommendation classify_hardware(const base::json::JsonValue* accelerators, bool gpu_complete,
                                      std::uint64_t total_memory, std::uint64_t available_memory);

// The JSON object: every key present, absent values as null.
base::json::JsonValue gpu_tier_to_value(const ModelRecommendation& recommendation);

}  // namespace korvel::server::hardware

template <>
struct korvel::base::json::Record<korvel::server::hardware::RamClass> {
  using C = korvel::server::hardware::RamClass;
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr auto fields = std::make_tuple(
      required("class", &C::class_name),
      required("minimum_total_ram_bytes", &C::minimum_total_ram_bytes),
      required("estimated_ram_budget_bytes", &C::estimated_ram_budget_bytes),
      required("estimated_gpu_allocation_bytes", &C::estimated_gpu_allocation_bytes));
};

template <>
struct korvel::base::json::Record<korvel::server::hardware::ModelRecommendation> {
  using C = korvel::server::hardware::ModelRecommendation;
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr auto fields = std::make_tuple(
      optional("tier", &C::tier), required("basis", &C::basis), optional("gpu_id", &C::gpu_id),
      optional("dedicated_vram_bytes", &C::dedicated_vram_bytes),
      optional("total_ram_bytes", &C::total_ram_bytes),
      optional("reserved_ram_bytes", &C::reserved_ram_bytes),
      optional("estimated_usable_ram_bytes", &C::estimated_usable_ram_bytes),
      optional("shared_limit_bytes", &C::shared_limit_bytes),
      required("current_memory_pressure", &C::current_memory_pressure),
      required("qualification", &C::qualification),
      required("ram_class_table", &C::ram_class_table));
};

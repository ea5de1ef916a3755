// The machine's model class: the tier of each dedicated memory size, the bases, the
// shared-memory class table and its written form, and the graphics accelerators drawn out of
// a sample.
#include "korvel/server/hardware/classification.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel::server::hardware {
namespace {

using base::json::JsonValue;

// Both units are binary, 2^30 and 2^20 bytes. The tier limits mix them, so 32 GiB is 32768 MiB and
// lies above the 32000 MiB limit.
constexpr std::uint64_t gib = 1073741824;
constexpr std::uint64_t mib = 1048576;

JsonValue parse(const std::string& text) {
  return base::json::read_json_bytes<JsonValue>(text).value();
}

// A missing value is written as JSON null and not left out. Devices whose keys are absent
// altogether are covered by the accelerator test at the end.
JsonValue gpu(const std::string& id, std::optional<std::uint64_t> memory,
              std::optional<bool> integrated, std::optional<std::uint64_t> shared = std::nullopt) {
  JsonValue out = JsonValue::object();
  out["id"] = id;
  out["kind"] = "gpu";
  out["memory_bytes"] = memory ? JsonValue(*memory) : JsonValue(nullptr);
  out["shared_memory_bytes"] = shared ? JsonValue(*shared) : JsonValue(nullptr);
  out["integrated"] = integrated ? JsonValue(*integrated) : JsonValue(nullptr);
  return out;
}

// The defaults describe a complete device list on a machine with half of its 64 GiB free, which is
// no memory pressure. Tests of shared memory pass their own totals, because the class depends on
// them.
ModelRecommendation classify(const std::vector<JsonValue>& devices, bool complete = true,
                             std::uint64_t total = 64 * gib, std::uint64_t available = 32 * gib) {
  JsonValue list = JsonValue::array();
  for (const auto& device : devices)
    list.push_back(device);
  return classify_hardware(&list, complete, total, available);
}

// The cases sit on the borders. 4 GiB and 8 GiB already belong to the higher tier, while 16000 MiB
// is still basic and one byte more is medium. 32000 MiB is still medium, and 32 GiB is advanced.
TEST(Classification, DedicatedTiers) {
  struct Case {
    std::uint64_t memory;
    std::optional<std::string> tier;
  };
  const std::vector<Case> cases = {
      {8 * gib, "basic"},          {8 * gib - 1, "mini"},  {4 * gib, "mini"},
      {4 * gib - 1, std::nullopt}, {16000 * mib, "basic"}, {16000 * mib + 1, "medium"},
      {32000 * mib, "medium"},     {32 * gib, "advanced"},
  };
  for (const Case& c : cases) {
    const auto result = classify({gpu("g", c.memory, false)});
    EXPECT_EQ(result.tier, c.tier) << c.memory;
    // Below 4 GiB the basis falls back to cpu, but the device's id and memory are still reported.
    EXPECT_EQ(result.basis, c.tier ? "gpu" : "cpu") << c.memory;
    EXPECT_EQ(result.gpu_id, "g") << c.memory;
    EXPECT_EQ(result.dedicated_vram_bytes, c.memory) << c.memory;
    // A dedicated device leaves the fields of the shared-memory estimate unset.
    EXPECT_TRUE(result.ram_class_table.empty());
    EXPECT_FALSE(result.total_ram_bytes);
  }
}

TEST(Classification, Bases) {
  const auto none = classify({});
  // Comparing whole objects checks that without a device the basis is the only field that differs
  // from the defaults.
  ModelRecommendation cpu_only;
  cpu_only.basis = "cpu";
  EXPECT_EQ(none, cpu_only);
  // An incomplete list cannot prove that there is no graphics device, so the basis is unknown and
  // not cpu.
  EXPECT_EQ(classify({}, false).basis, "unknown");

  // With equal memory the later dedicated device wins. Memory is not added up: 12 GiB is basic,
  // while 24 GiB together would be medium.
  const auto two = classify({gpu("first", 12 * gib, false), gpu("second", 12 * gib, false)});
  EXPECT_EQ(two.gpu_id, "second");
  EXPECT_EQ(two.tier, "basic");

  // A dedicated device of unknown size gives no class, and it is not named in the result either.
  const auto unknown_memory = classify({gpu("g", std::nullopt, false)});
  EXPECT_EQ(unknown_memory.basis, "unknown");
  EXPECT_FALSE(unknown_memory.gpu_id);
  EXPECT_FALSE(unknown_memory.tier);

  // Without `integrated` a device counts as dedicated; the missing value only matters when
  // no dedicated class is reached.
  EXPECT_EQ(classify({gpu("g", 24 * gib, std::nullopt)}).tier, "medium");
  EXPECT_EQ(classify({gpu("g", 24 * gib, std::nullopt)}).basis, "gpu");
  // 2 GiB reaches no dedicated class, and the device might be integrated, so the answer is unknown
  // where a device known to be dedicated would give cpu.
  EXPECT_EQ(classify({gpu("g", 2 * gib, std::nullopt)}).basis, "unknown");
}

TEST(Classification, SharedMemoryTable) {
  // Total 32 GiB: reserve 8, usable 24.
  auto shared = classify({gpu("igpu", std::nullopt, true)}, true, 32 * gib, 20 * gib);
  // 32 GiB lies between the table's minimum of 24 GiB for basic and 48 GiB for medium.
  EXPECT_EQ(shared.tier, "basic");
  EXPECT_EQ(shared.basis, "shared_ram_table");
  EXPECT_EQ(shared.gpu_id, "igpu");
  EXPECT_FALSE(shared.dedicated_vram_bytes);
  EXPECT_EQ(shared.total_ram_bytes, 32 * gib);
  EXPECT_EQ(shared.reserved_ram_bytes, 8 * gib);
  EXPECT_EQ(shared.estimated_usable_ram_bytes, 24 * gib);
  EXPECT_FALSE(shared.shared_limit_bytes);
  EXPECT_FALSE(shared.current_memory_pressure);
  EXPECT_EQ(shared.ram_class_table, ram_class_table());

  // The device's own limit can lower the class. 6 GiB covers mini's allocation of 4 GiB but not
  // basic's 8 GiB; with 2 GiB no class is left, though the basis stays the table.
  auto limited = classify({gpu("igpu", std::nullopt, true, 6 * gib)}, true, 32 * gib, 20 * gib);
  EXPECT_EQ(limited.tier, "mini");
  EXPECT_EQ(limited.shared_limit_bytes, 6 * gib);
  auto too_small = classify({gpu("igpu", std::nullopt, true, 2 * gib)}, true, 32 * gib, 20 * gib);
  EXPECT_FALSE(too_small.tier);
  EXPECT_EQ(too_small.basis, "shared_ram_table");

  // Equal ranks keep the dedicated result; a higher integrated rank wins.
  auto equal = classify({gpu("igpu", std::nullopt, true), gpu("dgpu", 8 * gib, false)}, true,
                        32 * gib, 20 * gib);
  EXPECT_EQ(equal.basis, "gpu");
  EXPECT_EQ(equal.gpu_id, "dgpu");
  // The dedicated 4 GiB gives mini, and the shared estimate for 32 GiB gives basic, so the
  // integrated device wins.
  auto higher = classify({gpu("igpu", std::nullopt, true), gpu("dgpu", 4 * gib, false)}, true,
                         32 * gib, 20 * gib);
  EXPECT_EQ(higher.basis, "shared_ram_table");
  EXPECT_EQ(higher.tier, "basic");

  // The first of the best integrated devices is chosen.
  auto first = classify({gpu("small", std::nullopt, true, 2 * gib), gpu("a", std::nullopt, true),
                         gpu("b", std::nullopt, true)},
                        true, 32 * gib, 20 * gib);
  // The 2 GiB limit leaves the first device without a class. The other two tie at basic and the
  // earlier one is taken, the reverse of the rule for dedicated devices.
  EXPECT_EQ(first.gpu_id, "a");

  // 12 GiB is exactly the table's minimum for mini, so the limit is inclusive and 11 GiB gets no
  // class.
  EXPECT_EQ(classify({gpu("i", std::nullopt, true)}, true, 12 * gib, 12 * gib).tier, "mini");
  EXPECT_FALSE(classify({gpu("i", std::nullopt, true)}, true, 11 * gib, 11 * gib).tier);
}

// Both sizes put the limit at a quarter of the total, 4 of 16 GiB and 16 of 64 GiB. Exactly a
// quarter is not yet pressure, and a total of zero reports none.
TEST(Classification, MemoryPressure) {
  EXPECT_TRUE(classify({}, true, 16 * gib, 3 * gib).current_memory_pressure);
  EXPECT_FALSE(classify({}, true, 16 * gib, 4 * gib).current_memory_pressure);
  EXPECT_FALSE(classify({}, true, 0, 0).current_memory_pressure);
  EXPECT_TRUE(classify({}, true, 64 * gib, 16 * gib - 1).current_memory_pressure);
}

// The text is compared as a whole, so the order of the keys counts, and missing values must appear
// as null.
TEST(Classification, WrittenForm) {
  EXPECT_EQ(base::json::write_json_compact(gpu_tier_to_value(classify({}))),
            R"({"tier":null,"basis":"cpu","gpu_id":null,"dedicated_vram_bytes":null,)"
            R"("total_ram_bytes":null,"reserved_ram_bytes":null,"estimated_usable_ram_bytes":null,)"
            R"("shared_limit_bytes":null,"current_memory_pressure":false,)"
            R"("qualification":"indicative_class_not_local_validation","ram_class_table":[]})");
  // 4 GiB free of 32 is pressure, yet the class stays mini as it was with 20 GiB free: pressure is
  // reported beside the class and does not lower it.
  const auto shared = classify({gpu("igpu", std::nullopt, true, 6 * gib)}, true, 32 * gib, 4 * gib);
  EXPECT_EQ(
      base::json::write_json_compact(gpu_tier_to_value(shared)),
      R"({"tier":"mini","basis":"shared_ram_table","gpu_id":"igpu","dedicated_vram_bytes":null,)"
      R"("total_ram_bytes":34359738368,"reserved_ram_bytes":8589934592,)"
      R"("estimated_usable_ram_bytes":25769803776,"shared_limit_bytes":6442450944,)"
      R"("current_memory_pressure":true,"qualification":"indicative_class_not_local_validation",)"
      R"("ram_class_table":[)"
      R"({"class":"mini","minimum_total_ram_bytes":12884901888,)"
      R"("estimated_ram_budget_bytes":8589934592,"estimated_gpu_allocation_bytes":4294967296},)"
      R"({"class":"basic","minimum_total_ram_bytes":25769803776,)"
      R"("estimated_ram_budget_bytes":17179869184,"estimated_gpu_allocation_bytes":8589934592},)"
      R"({"class":"medium","minimum_total_ram_bytes":51539607552,)"
      R"("estimated_ram_budget_bytes":34359738368,"estimated_gpu_allocation_bytes":17179869184},)"
      R"({"class":"advanced","minimum_total_ram_bytes":103079215104,)"
      R"("estimated_ram_budget_bytes":68719476736,"estimated_gpu_allocation_bytes":34359738368}]})");
}

TEST(GraphicsAccelerators, FromASample) {
  // Entries are dropped for another kind, a missing or non-string id, or not being an object.
  // Device "a" stays although its other values are unusable: -1, 1.5 and "yes" each become no
  // value.
  const JsonValue list = parse(
      R"([{"id":"npu","kind":"npu"},{"kind":"gpu"},{"id":5,"kind":"gpu"},"text",)"
      R"({"id":"a","kind":"gpu","memory_bytes":-1,"shared_memory_bytes":1.5,"integrated":"yes"},)"
      R"({"id":"b","kind":"gpu","memory_bytes":8,"shared_memory_bytes":4,"integrated":true},)"
      R"({"id":"c","kind":"cpu"},{"id":"d","kind":"gpu","integrated":false}])");
  const auto found = graphics_accelerators(&list);
  EXPECT_EQ(found, (std::vector<GpuAccelerator>{{"a", std::nullopt, std::nullopt, std::nullopt},
                                                {"b", 8, true, 4},
                                                {"d", std::nullopt, false, std::nullopt}}));
  // Device "b" is left out as integrated. "a" stays because an unknown value counts as dedicated.
  EXPECT_EQ(dedicated_accelerators(found),
            (std::vector<std::pair<std::string, std::optional<std::uint64_t>>>{
                {"a", std::nullopt}, {"d", std::nullopt}}));
  EXPECT_TRUE(graphics_accelerators(nullptr).empty());
  // This object would be a valid device inside an array, but on its own it is not a list and
  // yields nothing.
  const JsonValue object = parse(R"({"id":"x","kind":"gpu"})");
  EXPECT_TRUE(graphics_accelerators(&object).empty());
  // The reader itself does not look at the kind.
  EXPECT_TRUE(read_gpu_accelerator(parse(R"({"id":"npu","kind":"npu"})")));
  // This function does check the kind, so it refuses the same npu that the plain reader accepts.
  EXPECT_FALSE(gpu_accelerator_from_json(parse(R"({"id":"npu","kind":"npu"})")));
}

}  // namespace
}  // namespace korvel::server::hardware

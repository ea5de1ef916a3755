// Accelerator records, their JSON objects and the canonical PCI address form.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "korvel/base/json.hpp"
#include "korvel/platform/hardware/accelerator.hpp"

namespace korvel::platform {
namespace {

std::string compact(const base::json::JsonValue& value) {
  return base::json::write_json_compact(value);
}

// The domain may have four or eight hex digits and comes out as eight, in lower case, so
// "0000:3B:1F.7" becomes "00000000:3b:1f.7". A dot and a colon can stand in each other's place, as
// "0000.03:00:0" shows. The device ends at 1f and the function at 7, every group needs its full
// width, and nothing is trimmed: one blank at either end refuses the text.
TEST(PciAddress, Normalize) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"0000:03:00.0", "00000000:03:00.0"},
      {"00000000:03:00.0", "00000000:03:00.0"},
      {"0000:3B:1F.7", "00000000:3b:1f.7"},
      {"0000.03:00:0", "00000000:03:00.0"},
      {"ABCDEF01:ff:1f.7", "abcdef01:ff:1f.7"},
      {"0000:00:20.0", std::nullopt},
      {"0000:00:1f.8", std::nullopt},
      {"000:03:00.0", std::nullopt},
      {"00000:03:00.0", std::nullopt},
      {"0000:3:00.0", std::nullopt},
      {"0000:03:00", std::nullopt},
      {" 0000:03:00.0", std::nullopt},
      {"0000:03:00.0 ", std::nullopt},
      {"0000:03:00.0.0", std::nullopt},
      {"000g:03:00.0", std::nullopt},
      {"+000:03:00.0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(normalize_pci_address(text), expected) << text;
}

TEST(AcceleratorRecord, NewRecordHasSeventeenKeysTenNull) {
  // The kind decides the starting engine support: an NPU begins as unsupported, while a GPU begins
  // as unverified.
  const auto npu = new_accelerator("sysfs-npu-0000:00:0b.0", "npu", "PCI NPU", "sysfs");
  EXPECT_EQ(npu.engine_support, "unsupported");
  const auto gpu = new_accelerator("sysfs-gpu-0000:03:00.0", "gpu", "amdgpu", "sysfs");
  EXPECT_EQ(gpu.engine_support, "unverified");
  EXPECT_EQ(gpu.metrics_scope, "unknown");
  // The whole text is compared, so the order of the keys is checked along with their values. An
  // unknown figure must appear as null rather than be left out.
  EXPECT_EQ(compact(serialize_accelerator(gpu)),
            R"({"id":"sysfs-gpu-0000:03:00.0","kind":"gpu","name":"amdgpu","vendor":null,)"
            R"("memory_bytes":null,"used_memory_bytes":null,"shared_memory_bytes":null,)"
            R"("integrated":null,"used_shared_memory_bytes":null,"committed_memory_bytes":null,)"
            R"("shared_committed_memory_bytes":null,"memory_measurement":null,)"
            R"("metrics_scope":"unknown","partial_clients":[],"utilization_percent":null,)"
            R"("source":"sysfs","engine_support":"unverified"})");
}

TEST(AcceleratorRecord, NonFiniteUtilizationIsNull) {
  auto record = new_accelerator("GPU-1", "gpu", "x", "nvidia-smi");
  // JSON has no way to write NaN or infinity, so both must turn into null before the text is
  // written.
  for (double value :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    record.utilization_percent = value;
    EXPECT_TRUE(serialize_accelerator(record)["utilization_percent"].is_null());
  }
  record.utilization_percent = 5.0;
  // A finite value set on the same record comes through again, so the null depends on the value
  // alone.
  EXPECT_EQ(serialize_accelerator(record)["utilization_percent"], 5.0);
}

TEST(AcceleratorRecord, ClientEnginesInByteOrder) {
  GpuClient client;
  client.client_id = 7;
  client.driver = "i915";
  client.allocated_system_bytes = 2097152;
  // Byte order puts upper case first: "Render" starts with 0x52 and "copy" with 0x63, so Render
  // leads although it was listed second.
  client.engine_busy_ns = {{"video", 1}, {"Render", 2}, {"copy", 3}};
  EXPECT_EQ(compact(serialize_gpu_client(client)),
            R"({"client_id":7,"driver":"i915","allocated_system_bytes":2097152,)"
            R"("resident_system_bytes":null,"shared_buffers_system_bytes":null,)"
            R"("engine_busy_ns":{"Render":2,"copy":3,"video":1},)"
            R"("scope":"observable_account_client_not_machine"})");
}

}  // namespace
}  // namespace korvel::platform

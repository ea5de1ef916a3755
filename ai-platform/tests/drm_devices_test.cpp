// The sysfs device listing on small trees made per test: which entries count, vendors,
// names, figures, NPU drivers, completeness, and the 128-entry bound.
#include "korvel/platform/hardware/drm_devices.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "korvel/testing/files.hpp"

namespace korvel::platform {
namespace {

namespace fs = std::filesystem;
using korvel::testing::TempFolder;
using korvel::testing::write_file;

// A sysfs tree: PCI devices with attribute files, and class entries linking to them.
class SysTree {
 public:
  fs::path root() const { return dir_ / "sys"; }
  // Slots share one parent folder whatever bus number they carry; the relative links made below
  // rely on this depth.
  fs::path device(const std::string& slot) const { return root() / "devices/pci0000:00" / slot; }

  // A PCI device with `files` and, when given, a driver link.
  void pci(const std::string& slot, const std::map<std::string, std::string>& files,
           const std::string& driver = "") {
    fs::create_directories(device(slot));
    for (const auto& [name, content] : files)
      write_file(device(slot) / name, content);
    // Three levels up from the slot folder is the root of the tree. The driver folder itself is
    // not created, so the link dangles, and the driver's name can only come from the link's text.
    if (!driver.empty())
      fs::create_symlink("../../../bus/pci/drivers/" + driver, device(slot) / "driver");
  }

  // class/<cls>/<entry> for the device at `slot`.
  void entry(const std::string& cls, const std::string& entry, const std::string& slot) {
    const fs::path in_device = device(slot) / cls / entry;
    fs::create_directories(in_device);
    // From <slot>/<cls>/<entry>, three levels up is the folder that holds the slots, so the link
    // leads back to the device. As in sysfs, a reader goes from the class entry through "device"
    // to the PCI folder.
    fs::create_symlink("../../../" + slot, in_device / "device");
    fs::create_directories(root() / "class" / cls);
    fs::create_symlink(in_device, root() / "class" / cls / entry);
  }

 private:
  TempFolder dir_;
};

// Connectors, render nodes, a "card" without a number and a plain file are passed over without
// making the listing incomplete. The tree has no accel class at all, which counts as no NPUs, not
// as a failed listing.
TEST(DrmDevices, OnlyNumberedEntriesCountAndMissingAccelIsComplete) {
  SysTree tree;
  tree.pci("0000:03:00.0", {{"vendor", "0x1002\n"}}, "amdgpu");
  tree.entry("drm", "card0", "0000:03:00.0");
  tree.entry("drm", "card0-DP-1", "0000:03:00.0");
  tree.entry("drm", "renderD128", "0000:03:00.0");
  tree.entry("drm", "card", "0000:03:00.0");
  write_file(tree.root() / "class/drm/version", "drm 1.1.0\n");
  // A connector whose device cannot be resolved is not looked at.
  fs::create_symlink(tree.root() / "nowhere", tree.root() / "class/drm/card1-HDMI-A-1");

  const auto found = enumerate_drm_devices(tree.root());
  ASSERT_EQ(found.accelerators.size(), 1u);
  const auto& card = found.accelerators[0];
  EXPECT_EQ(card.id, "sysfs-gpu-0000:03:00.0");
  // The device has neither a product name nor a label, so the driver's name is used.
  EXPECT_EQ(card.name, "amdgpu");
  EXPECT_EQ(card.vendor, "AMD");
  EXPECT_EQ(card.source, "sysfs");
  EXPECT_TRUE(found.gpu_complete);
  EXPECT_TRUE(found.npu_complete);
}

TEST(DrmDevices, UnlistableClassIsIncomplete) {
  SysTree tree;
  // A regular file where a folder belongs makes the listing fail for a reason other than absence.
  // Only the GPU side becomes incomplete; the two classes are judged separately.
  write_file(tree.root() / "class/drm", "not a folder");
  const auto found = enumerate_drm_devices(tree.root());
  EXPECT_TRUE(found.accelerators.empty());
  EXPECT_FALSE(found.gpu_complete);
  EXPECT_TRUE(found.npu_complete);
  // No sysfs at all: nothing to list, nothing missing.
  const auto none = enumerate_drm_devices(tree.root() / "absent");
  EXPECT_TRUE(none.gpu_complete);
  EXPECT_TRUE(none.npu_complete);
}

// The name comes from the first source that can be read: product name, label, driver, then the
// vendor followed by "GPU", and "PCI GPU" when nothing is known. The vendor is found from its
// number alone, so an unknown one can still have a driver name.
TEST(DrmDevices, VendorsAndNames) {
  struct Case {
    std::map<std::string, std::string> files;
    std::string driver;
    std::optional<std::string> vendor;
    std::string name;
  };
  // The vendor is read as a hexadecimal number in either letter case, with the "0x" missing or
  // even repeated. An empty product name can be read and is therefore used as it is, while one
  // that is not valid UTF-8 is passed over in favour of the driver.
  const std::vector<Case> cases = {
      {{{"vendor", "0x10de\n"}}, "nvidia", "NVIDIA", "nvidia"},
      {{{"vendor", "10DE"}}, "nvidia", "NVIDIA", "nvidia"},
      {{{"vendor", "0x0x8086"}}, "", "Intel", "Intel GPU"},
      {{{"vendor", "+0x1022"}}, "", std::nullopt, "PCI GPU"},  // the sign comes after "0x"
      {{{"vendor", "0x+1022"}}, "", "AMD", "AMD GPU"},
      {{{"vendor", "0x1af4"}}, "virtio-pci", std::nullopt, "virtio-pci"},
      {{{"vendor", "garbage"}}, "", std::nullopt, "PCI GPU"},
      {{{"vendor", "0x1002"}, {"product_name", "  Radeon Pro  \n"}, {"label", "L"}},
       "amdgpu",
       "AMD",
       "Radeon Pro"},
      {{{"vendor", "0x1002"}, {"label", "Label\n"}}, "amdgpu", "AMD", "Label"},
      {{{"vendor", "0x1002"}, {"product_name", ""}}, "amdgpu", "AMD", ""},
      {{{"vendor", "0x1002"}, {"product_name", "\xff\xfe"}}, "amdgpu", "AMD", "amdgpu"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A new tree for each case, since files left from an earlier one, such as a label, would
    // change the name.
    SysTree tree;
    tree.pci("0000:03:00.0", cases[i].files, cases[i].driver);
    tree.entry("drm", "card0", "0000:03:00.0");
    const auto found = enumerate_drm_devices(tree.root());
    ASSERT_EQ(found.accelerators.size(), 1u) << i;
    EXPECT_EQ(found.accelerators[0].vendor, cases[i].vendor) << i;
    EXPECT_EQ(found.accelerators[0].name, cases[i].name) << i;
  }
}

// Each figure is checked on its own, and a bad one is left out without losing the others. The
// scope is "machine" once a used or busy figure holds; a total alone leaves it "unknown".
TEST(DrmDevices, DriverFigures) {
  struct Case {
    std::map<std::string, std::string> files;
    std::optional<std::uint64_t> memory;
    std::optional<std::uint64_t> used;
    std::optional<double> busy;
    std::string scope;
  };
  // A total of 0 counts as no total and takes the used figure with it. Used memory may equal the
  // total but not exceed it: 1000 of 1000 is kept and 1001 is dropped. Busy may reach 100, not
  // 101. The number 18446744073709551616 is 2^64, one more than 64 bits can hold.
  const std::vector<Case> cases = {
      {{{"mem_info_vram_total", "1000\n"},
        {"mem_info_vram_used", "400"},
        {"gpu_busy_percent", "7"}},
       1000,
       400,
       7.0,
       "machine"},
      {{{"mem_info_vram_total", "0"}, {"mem_info_vram_used", "0"}},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       "unknown"},
      {{{"mem_info_vram_total", "1000"},
        {"mem_info_vram_used", "1001"},
        {"gpu_busy_percent", "101"}},
       1000,
       std::nullopt,
       std::nullopt,
       "unknown"},
      {{{"mem_info_vram_total", "1000"}, {"gpu_busy_percent", "100"}},
       1000,
       std::nullopt,
       100.0,
       "machine"},
      {{{"mem_info_vram_total", "+1000"}, {"mem_info_vram_used", "1000"}},
       1000,
       1000,
       std::nullopt,
       "machine"},
      {{{"mem_info_vram_total", "12abc"}, {"gpu_busy_percent", "-1"}},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       "unknown"},
      {{{"mem_info_vram_total", "18446744073709551616"}},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       "unknown"},
      {{{"mem_info_vram_total", std::string(1 << 20, '9')}},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       "unknown"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SysTree tree;
    auto files = cases[i].files;
    files["vendor"] = "0x1002";
    tree.pci("0000:03:00.0", files, "amdgpu");
    tree.entry("drm", "card0", "0000:03:00.0");
    const auto found = enumerate_drm_devices(tree.root());
    ASSERT_EQ(found.accelerators.size(), 1u) << i;
    const auto& card = found.accelerators[0];
    EXPECT_EQ(card.memory_bytes, cases[i].memory) << i;
    EXPECT_EQ(card.used_memory_bytes, cases[i].used) << i;
    EXPECT_EQ(card.utilization_percent, cases[i].busy) << i;
    EXPECT_EQ(card.metrics_scope, cases[i].scope) << i;
    // The measurement details are present exactly when the scope is "machine", so a total alone
    // brings none.
    EXPECT_EQ(card.memory_measurement.has_value(), cases[i].scope == "machine") << i;
  }
}

// A GPU is listed whatever its driver, but an NPU only with a driver that is recognized. The
// others are not dropped in silence: the listing is marked incomplete.
TEST(DrmDevices, NpuNeedsAnAcceptedDriver) {
  SysTree tree;
  tree.pci("0000:00:0b.0", {{"vendor", "0x8086"}}, "intel_vpu");
  tree.entry("accel", "accel0", "0000:00:0b.0");
  auto found = enumerate_drm_devices(tree.root());
  ASSERT_EQ(found.accelerators.size(), 1u);
  EXPECT_EQ(found.accelerators[0].id, "sysfs-npu-0000:00:0b.0");
  EXPECT_EQ(found.accelerators[0].name, "intel_vpu");
  EXPECT_EQ(found.accelerators[0].engine_support, "unsupported");
  EXPECT_TRUE(found.npu_complete);
  EXPECT_TRUE(found.gpu_complete);  // no drm class

  // One device has a driver that is not accepted and the next has no driver link at all. Neither
  // gets a record, and the NPU found before must remain.
  tree.pci("0000:00:0c.0", {}, "habanalabs");
  tree.entry("accel", "accel1", "0000:00:0c.0");
  tree.pci("0000:00:0d.0", {});
  tree.entry("accel", "accel2", "0000:00:0d.0");
  found = enumerate_drm_devices(tree.root());
  ASSERT_EQ(found.accelerators.size(), 1u);
  EXPECT_EQ(found.accelerators[0].id, "sysfs-npu-0000:00:0b.0");
  EXPECT_FALSE(found.npu_complete);
}

// The record id is built from the PCI slot, so two cards on one slot are the same device and give
// one record. That merging does not count as incomplete.
TEST(DrmDevices, DanglingDeviceIsIncompleteAndSameSlotIsOneRecord) {
  SysTree tree;
  tree.pci("0000:03:00.0", {{"vendor", "0x1002"}}, "amdgpu");
  tree.entry("drm", "card0", "0000:03:00.0");
  tree.entry("drm", "card1", "0000:03:00.0");
  auto found = enumerate_drm_devices(tree.root());
  EXPECT_EQ(found.accelerators.size(), 1u);
  EXPECT_TRUE(found.gpu_complete);

  tree.pci("0000:04:00.0", {{"vendor", "0x1002"}}, "amdgpu");
  tree.entry("drm", "card2", "0000:04:00.0");
  // Removed only after the entry is made, because entry() would create the slot folder again. The
  // class link now points nowhere: card2 gives no record, but the listing has to admit that
  // something is missing.
  fs::remove_all(tree.device("0000:04:00.0"));
  found = enumerate_drm_devices(tree.root());
  EXPECT_EQ(found.accelerators.size(), 1u);
  EXPECT_FALSE(found.gpu_complete);
}

TEST(DrmDevices, ReadsAtMost128Entries) {
  SysTree tree;
  for (int i = 0; i < 200; ++i) {
    char slot[16];
    // The hexadecimal bus number gives each card a slot of its own, up to 0000:c7:00.0 for 199, so
    // no records merge. The text takes 12 characters and its terminator, which fits the buffer.
    std::snprintf(slot, sizeof slot, "0000:%02x:00.0", i);
    tree.pci(slot, {{"vendor", "0x1002"}}, "amdgpu");
    tree.entry("drm", "card" + std::to_string(i), slot);
  }
  const auto found = enumerate_drm_devices(tree.root());
  EXPECT_EQ(found.accelerators.size(), 128u);
  // Stopping at the bound is not reported as incomplete, unlike an entry that cannot be resolved.
  EXPECT_TRUE(found.gpu_complete);
}

TEST(DrmDevices, ReadTrimmedTextAndNumbers) {
  TempFolder dir;
  write_file(dir / "a", " \t 42 \n");
  write_file(dir / "b", "");
  // The byte c3 opens a two-byte UTF-8 sequence, but 28 cannot continue one, so the text is
  // invalid.
  write_file(dir / "c", "\xc3\x28");
  EXPECT_EQ(read_trimmed_text(dir / "a"), "42");
  // An empty file is readable and gives an empty text, while a missing one gives no value. As a
  // number, the same empty file gives no value either.
  EXPECT_EQ(read_trimmed_text(dir / "b"), "");
  EXPECT_EQ(read_trimmed_text(dir / "c"), std::nullopt);
  EXPECT_EQ(read_trimmed_text(dir / "missing"), std::nullopt);
  EXPECT_EQ(read_u64_file(dir / "a"), 42u);
  EXPECT_EQ(read_u64_file(dir / "b"), std::nullopt);
  // One leading plus sign is accepted, here before the largest 64-bit value, but a second one is
  // not.
  write_file(dir / "d", "+18446744073709551615");
  EXPECT_EQ(read_u64_file(dir / "d"), 18446744073709551615ull);
  write_file(dir / "d", "++1");
  EXPECT_EQ(read_u64_file(dir / "d"), std::nullopt);
  // A minus sign is refused even where the value would be zero.
  write_file(dir / "d", "-0");
  EXPECT_EQ(read_u64_file(dir / "d"), std::nullopt);
}

}  // namespace
}  // namespace korvel::platform

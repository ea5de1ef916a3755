// Per-process graphics use: the information-file rules, the driver answers, the render-node
// search, and the bounds of the /proc scan (seen through inotify, which reports each open).
#include "korvel/platform/hardware/drm_clients.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "hardware_fixture.hpp"
#include "korvel/base/unique_fd.hpp"
#include "korvel/testing/files.hpp"

namespace korvel::platform {
namespace {

namespace fs = std::filesystem;
using korvel::testing::TempFolder;
using korvel::testing::write_file;

// Bytes accept a bare number, KiB or MiB, while nanoseconds need their "ns" suffix. Everything
// else gives no value instead of a guess, including a known unit followed by more text.
TEST(FdinfoQuantity, Units) {
  struct Case {
    std::string value;
    FdinfoUnit unit;
    std::optional<std::uint64_t> parsed;
  };
  // 2048 KiB is 2048 × 1024 = 2097152. At the upper end, 2^54 − 1 KiB gives 2^64 − 1024, the
  // largest whole number of KiB that fits in 64 bits; one KiB more must be refused and not wrap to
  // 0.
  const std::vector<Case> cases = {
      {"2048 KiB", FdinfoUnit::bytes, 2097152},
      {"3 MiB", FdinfoUnit::bytes, 3145728},
      {"17", FdinfoUnit::bytes, 17},
      {"+17", FdinfoUnit::bytes, 17},
      {"1 GiB", FdinfoUnit::bytes, std::nullopt},
      {"1 KiB extra", FdinfoUnit::bytes, std::nullopt},
      {"", FdinfoUnit::bytes, std::nullopt},
      {"KiB", FdinfoUnit::bytes, std::nullopt},
      {"18014398509481984 KiB", FdinfoUnit::bytes, std::nullopt},  // 2^54 KiB overflows
      {"18014398509481983 KiB", FdinfoUnit::bytes, 18446744073709550592ull},
      {"123456789 ns", FdinfoUnit::ns, 123456789},
      {"1000", FdinfoUnit::ns, std::nullopt},
      {"1000 us", FdinfoUnit::ns, std::nullopt},
      {"-1 ns", FdinfoUnit::ns, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parse_fdinfo_quantity(c.value, c.unit), c.parsed) << c.value;
}

// The system key wins by being present, not by being readable. With "1 GiB" under it the result is
// empty, although the memory key beside it holds a good 3 MiB. The last case shows that a figure
// of another kind, resident instead of total, is not used either.
TEST(FdinfoQuantity, SystemKeyDecidesBeforeMemoryKey) {
  EXPECT_EQ(read_fdinfo_memory({{"drm-total-memory", "3 MiB"}}, "total"), 3145728u);
  EXPECT_EQ(
      read_fdinfo_memory({{"drm-total-system", "1 KiB"}, {"drm-total-memory", "3 MiB"}}, "total"),
      1024u);
  EXPECT_EQ(
      read_fdinfo_memory({{"drm-total-system", "1 GiB"}, {"drm-total-memory", "3 MiB"}}, "total"),
      std::nullopt);
  EXPECT_EQ(read_fdinfo_memory({{"drm-resident-memory", "3"}}, "total"), std::nullopt);
}

// An i915 memory-regions answer with one region per class.
std::vector<unsigned char> regions(
    const std::vector<std::pair<std::uint16_t, std::uint64_t>>& list) {
  // A 16-byte header starts with the region count, and each region takes 88 bytes with its class
  // at offset 0 and its size at offset 8. Two regions make 16 + 2 × 88 = 192 bytes. Bytes not
  // written below stay zero.
  std::vector<unsigned char> answer(16 + 88 * list.size(), 0);
  const auto count = static_cast<std::uint32_t>(list.size());
  std::memcpy(answer.data(), &count, 4);
  for (std::size_t i = 0; i < list.size(); ++i) {
    // Copied with memcpy because the byte vector holds no such objects, and a cast pointer would
    // break the aliasing rules.
    std::memcpy(answer.data() + 16 + 88 * i, &list[i].first, 2);
    std::memcpy(answer.data() + 16 + 88 * i + 8, &list[i].second, 8);
  }
  return answer;
}

// A class 1 region with a size means a card with its own memory, so not integrated; class 0 alone
// means integrated. A class outside these two, a region of size zero or an empty list leaves the
// question open, even when system memory is listed as well.
TEST(DriverAnswers, I915Regions) {
  auto both = regions({{0, 1 << 30}, {1, 1 << 30}});
  EXPECT_EQ(integrated_from_i915_regions(both.data(), both.size()), false);
  auto system = regions({{0, 1 << 30}});
  EXPECT_EQ(integrated_from_i915_regions(system.data(), system.size()), true);
  auto stolen = regions({{0, 1 << 30}, {2, 1 << 30}});
  EXPECT_EQ(integrated_from_i915_regions(stolen.data(), stolen.size()), std::nullopt);
  auto empty_region = regions({{1, 0}});
  EXPECT_EQ(integrated_from_i915_regions(empty_region.data(), empty_region.size()), std::nullopt);
  // The count promises one region, which needs 16 + 88 = 104 bytes, but only 103 are passed. The
  // region must not be read past the given size.
  EXPECT_EQ(integrated_from_i915_regions(system.data(), system.size() - 1), std::nullopt);
  auto none = regions({});
  EXPECT_EQ(integrated_from_i915_regions(none.data(), none.size()), std::nullopt);
  // Three bytes cannot even hold the four-byte count.
  EXPECT_EQ(integrated_from_i915_regions(system.data(), 3), std::nullopt);
}

// The answer is an 8-byte header with the count in its first four bytes, then 8 bytes per
// parameter, so parameter 1 starts at 8 + 8 = 16. Three parameters make 32 bytes; with 31 the
// answer is refused as a whole.
TEST(DriverAnswers, XeConfig) {
  std::vector<unsigned char> answer(8 + 8 * 3, 0);
  const std::uint32_t count = 3;
  std::memcpy(answer.data(), &count, 4);
  EXPECT_EQ(integrated_from_xe_config(answer.data(), answer.size()), true);
  answer[16] = 1;  // parameter 1, bit 0: the device has VRAM
  EXPECT_EQ(integrated_from_xe_config(answer.data(), answer.size()), false);
  EXPECT_EQ(integrated_from_xe_config(answer.data(), answer.size() - 1), std::nullopt);
  // With a count of one, only parameter 0 is valid. The VRAM bit is still in the buffer at offset
  // 16 but must not be used, so the result is empty instead of false.
  const std::uint32_t one = 1;
  std::memcpy(answer.data(), &one, 4);
  EXPECT_EQ(integrated_from_xe_config(answer.data(), answer.size()), std::nullopt);
}

// A device at 0000:00:02.0 with a render node, and a /proc of client processes.
class DrmClients : public ::testing::Test {
 protected:
  // Creates the device without a render node. Tests about clients therefore leave `integrated`
  // empty unless they add one.
  DrmClients() { fs::create_directories(device() / "drm"); }

  fs::path device() const { return dir / "device"; }
  fs::path proc() const { return dir / "proc"; }
  // Both the process folder and the device-node folder lie inside the temporary folder, so a scan
  // does not depend on the processes or graphics cards of the machine running the tests.
  DrmClientSources sources(DrmIoctl ioctl = {}) const {
    return {proc(), dir / "dev/dri", std::move(ioctl)};
  }

  // Adds render node `name` whose "dev" file holds `numbers` and, when `node` is given, a
  // character device with those numbers in dev/dri.
  bool render_node(const std::string& name, const std::string& numbers, bool node = true) {
    // The file is written even when no node is wanted, which lets a test offer numbers that lead
    // nowhere.
    write_file(device() / "drm" / name / "dev", numbers + "\n");
    if (!node) return true;
    fs::create_directories(dir / "dev/dri");
    unsigned major = 0;
    unsigned minor = 0;
    // "1:3" gives major 1 and minor 3. On Linux that is the null device, which can be opened on a
    // machine without a graphics card. The result is false when mknod is refused, and callers then
    // skip.
    std::sscanf(numbers.c_str(), "%u:%u", &major, &minor);
    return ::mknod((dir / "dev/dri" / name).c_str(), S_IFCHR | 0600, ::makedev(major, minor)) == 0;
  }

  // Follows the layout /proc/<pid>/fdinfo/<fd>. The files belong to the user running the tests,
  // which matters because processes of other accounts are left out.
  void client_file(int pid, int fd, const std::string& text) {
    write_file(proc() / std::to_string(pid) / "fdinfo" / std::to_string(fd), text);
  }

  // The reader fills the record in place. `driver` goes only to the reader, where it is matched
  // against the driver line of each file and selects how the render node is asked; the record is
  // created the same way each time.
  Accelerator read(const std::string& driver = "i915", DrmIoctl ioctl = {}) {
    Accelerator record = new_accelerator("sysfs-gpu-0000:00:02.0", "gpu", "i915", "sysfs");
    read_drm_fdinfo(device(), driver, "0000:00:02.0", record, sources(std::move(ioctl)));
    return record;
  }

  TempFolder dir;
};

// Ends with a newline so that tests can append further lines. The capacity line looks like an
// engine key but must not become an engine.
const std::string example =
    "drm-driver: i915\ndrm-pdev: 0000:00:02.0\ndrm-client-id: 7\n"
    "drm-engine-render: 123456789 ns\ndrm-engine-capacity-video: 2\n"
    "drm-total-system: 2048 KiB\n";

TEST_F(DrmClients, ExampleClient) {
  client_file(100, 5, example);
  const auto record = read();
  ASSERT_EQ(record.partial_clients.size(), 1u);
  const GpuClient& client = record.partial_clients[0];
  EXPECT_EQ(client.client_id, 7u);
  EXPECT_EQ(client.driver, "i915");
  // The map is compared whole, so the capacity key must not appear as an engine of its own. The
  // memory keys missing from the example give empty values further down, not zero.
  EXPECT_EQ(client.engine_busy_ns, (std::map<std::string, std::uint64_t>{{"render", 123456789}}));
  EXPECT_EQ(client.allocated_system_bytes, 2097152u);
  EXPECT_EQ(client.resident_system_bytes, std::nullopt);
  EXPECT_EQ(client.shared_buffers_system_bytes, std::nullopt);
  EXPECT_EQ(client.scope, "observable_account_client_not_machine");
  EXPECT_EQ(record.integrated, std::nullopt);  // no render node
}

TEST_F(DrmClients, WhichFilesAreClients) {
  struct Case {
    std::string name;
    std::string text;
    bool client;
  };
  // Six example lines and 300 added ones put the malformed line at 307, after the 256 lines that
  // are examined. The added lines are about ten bytes each, so the file stays well below the
  // 16384-byte limit and only the line rule is tested.
  std::string long_file = example;
  for (int i = 0; i < 300; ++i)
    long_file += "key" + std::to_string(i) + ": 1\n";
  long_file += "a line without a colon, far past line 256\n";
  // One bad line among those examined, a repeated key or invalid UTF-8 discards the whole file,
  // not just that line. The device address is matched by value: an eight-digit domain of zeros
  // names the same device as the four-digit form.
  const std::vector<Case> cases = {
      {"example", example, true},
      {"other driver", "drm-driver: xe\ndrm-pdev: 0000:00:02.0\ndrm-client-id: 7\n", false},
      {"other device", "drm-driver: i915\ndrm-pdev: 0000:03:00.0\ndrm-client-id: 7\n", false},
      {"8-digit domain", "drm-driver: i915\ndrm-pdev: 00000000:00:02.0\ndrm-client-id: 7\n", true},
      {"no client id", "drm-driver: i915\ndrm-pdev: 0000:00:02.0\n", false},
      {"bad client id", "drm-driver: i915\ndrm-pdev: 0000:00:02.0\ndrm-client-id: 7x\n", false},
      {"key twice", example + "pos: 0\npos: 1\n", false},
      {"line without colon", example + "garbage\n", false},
      {"crlf lines", "drm-driver: i915\r\ndrm-pdev: 0000:00:02.0\r\ndrm-client-id: 7\r\n", true},
      {"malformed after line 256", long_file, true},
      {"not utf-8", example + "x: \xff\n", false},
      {"over 16384 bytes", example + "pad: " + std::string(20000, 'p') + "\n", false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    client_file(100 + static_cast<int>(i), 3, cases[i].text);
    const auto record = read();
    EXPECT_EQ(record.partial_clients.size(), cases[i].client ? 1u : 0u) << cases[i].name;
    // Removes the files of this case; otherwise its client would be counted again in the next one.
    fs::remove_all(proc());
  }
}

TEST_F(DrmClients, EnginesAndMemoryKeys) {
  // A bad entry costs only itself here, and the client stays. The render engine lacks its unit and
  // the 65-character name is one over the limit, so both are dropped while the 64-character name
  // is kept.
  client_file(100, 5,
              "drm-driver: i915\ndrm-pdev: 0000:00:02.0\ndrm-client-id: 7\n"
              "drm-engine-render: 1000\ndrm-engine-copy: 5 ns\n"
              "drm-engine-" +
                  std::string(65, 'e') +
                  ": 1 ns\n"
                  "drm-engine-" +
                  std::string(64, 'f') +
                  ": 2 ns\n"
                  "drm-total-system: 1 GiB\ndrm-resident-memory: 3 MiB\ndrm-shared-system: 0\n");
  const auto record = read();
  ASSERT_EQ(record.partial_clients.size(), 1u);
  const GpuClient& client = record.partial_clients[0];
  EXPECT_EQ(client.engine_busy_ns,
            (std::map<std::string, std::uint64_t>{{"copy", 5}, {std::string(64, 'f'), 2}}));
  // The system key holds an unreadable "1 GiB" and yields nothing. The resident figure comes from
  // the memory key because no system key exists for it, and the shared "0" is a real zero, not a
  // missing value.
  EXPECT_EQ(client.allocated_system_bytes, std::nullopt);
  EXPECT_EQ(client.resident_system_bytes, 3145728u);
  EXPECT_EQ(client.shared_buffers_system_bytes, 0u);
}

// An open device file can be shared between processes, for example after a fork, and then shows
// the same client id in each. Counting per file would double its memory and engine time.
TEST_F(DrmClients, OneClientPerIdAcrossProcesses) {
  client_file(100, 5, example);
  client_file(101, 9, example);
  client_file(101, 10, "drm-driver: i915\ndrm-pdev: 0000:00:02.0\ndrm-client-id: 8\n");
  const auto record = read();
  ASSERT_EQ(record.partial_clients.size(), 2u);
  // Collected in a set because the order of the clients is not part of what is checked.
  std::set<std::uint64_t> ids;
  for (const auto& client : record.partial_clients)
    ids.insert(client.client_id);
  EXPECT_EQ(ids, (std::set<std::uint64_t>{7, 8}));
}

TEST_F(DrmClients, OnlyThisAccountsProcesses) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a process folder to another user needs root";
  client_file(100, 5, example);
  client_file(200, 5, "drm-driver: i915\ndrm-pdev: 0000:00:02.0\ndrm-client-id: 8\n");
  // Changes the owner of the process folder only, not of the files in it, so the folder's owner is
  // what decides.
  ASSERT_EQ(::chown((proc() / "200").c_str(), 65534, 65534), 0);
  write_file(proc() / "notapid/fdinfo/1", example);
  const auto record = read();
  ASSERT_EQ(record.partial_clients.size(), 1u);
  EXPECT_EQ(record.partial_clients[0].client_id, 7u);
}

// All 200 ids differ and sit in one process, so neither merging by id nor the limit on opened
// files reduces them; the scan has to stop at 128 by itself.
TEST_F(DrmClients, AtMost128Clients) {
  for (int i = 0; i < 200; ++i)
    client_file(
        100, i,
        "drm-driver: i915\ndrm-pdev: 0000:00:02.0\ndrm-client-id: " + std::to_string(i) + "\n");
  EXPECT_EQ(read().partial_clients.size(), 128u);
}

// Counts the files opened in the watched folders.
class OpenCounter {
 public:
  // Non-blocking, so the read in files_opened fails at once when no events are left. That failure
  // is what ends the counting loop.
  OpenCounter() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  bool watch(const fs::path& folder) {
    // A watch on a folder also reports opens of the files directly inside it, so one watch per
    // fdinfo folder is enough.
    return ::inotify_add_watch(fd_.get(), folder.c_str(), IN_OPEN) >= 0;
  }
  std::size_t files_opened() {
    std::size_t count = 0;
    // Aligned for inotify_event because the loop below reads the events in place through a cast
    // pointer.
    alignas(inotify_event) char buffer[65536];
    for (;;) {
      const ssize_t got = ::read(fd_.get(), buffer, sizeof buffer);
      if (got <= 0) return count;
      for (char* at = buffer; at < buffer + got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        // Listing a watched folder opens the folder itself and raises an event too; the directory
        // flag keeps it out of the count.
        if ((event->mask & IN_ISDIR) == 0 && (event->mask & IN_OPEN) != 0) ++count;
        // Events vary in length: a name of `len` bytes, padding included, follows the fixed part.
        // Stepping by the struct size alone would land inside that name.
        at += sizeof(inotify_event) + event->len;
      }
    }
  }

 private:
  base::UniqueFd fd_;
};

TEST_F(DrmClients, AtMost512FilesOpened) {
  OpenCounter counter;
  for (int pid = 1; pid <= 600; ++pid) {
    // The text names no driver, so no file becomes a client and the limit of 128 clients cannot
    // end the scan first. The watch is added after the file is written, so creating the file is
    // not counted.
    client_file(pid, 3, "pos: 0\nflags: 0\n");
    if (!counter.watch(proc() / std::to_string(pid) / "fdinfo")) GTEST_SKIP() << "no inotify";
  }
  EXPECT_TRUE(read().partial_clients.empty());
  EXPECT_EQ(counter.files_opened(), 512u);
}

TEST_F(DrmClients, AtMost4MiBRead) {
  OpenCounter counter;
  // Each file is over the per-file limit: skipped, but its 16385 bytes read count.
  for (int pid = 1; pid <= 300; ++pid) {
    // The file is 5 + 17000 + 1 = 17006 bytes, above the limit of 16384. Reading one byte past the
    // limit is enough to know that.
    client_file(pid, 3, "pad: " + std::string(17000, 'p') + "\n");
    if (!counter.watch(proc() / std::to_string(pid) / "fdinfo")) GTEST_SKIP() << "no inotify";
  }
  EXPECT_TRUE(read().partial_clients.empty());
  // 256 × 16385 bytes pass 4 MiB; the scan stops before opening another file.
  EXPECT_EQ(counter.files_opened(), 256u);
}

TEST_F(DrmClients, RenderNodeAnswersIntegrated) {
  if (!render_node("renderD128", "1:3")) GTEST_SKIP() << "mknod needs privileges";
  EXPECT_EQ(read("i915", &testing::integrated_intel_ioctl).integrated, true);
  // Without the driver the node answers nothing.
  EXPECT_EQ(read("i915").integrated, std::nullopt);
}

// Plays the driver's side of a query made in two calls: the first, with size zero, asks how large
// the answer is, and the second has it written to the caller's buffer.
TEST_F(DrmClients, XeAnswer) {
  if (!render_node("renderD128", "1:3")) GTEST_SKIP() << "mknod needs privileges";
  int calls = 0;
  auto xe = [&calls](int, unsigned long request, void* argument) {
    if (request != 0xc0286440) return -1;
    auto* query = static_cast<std::uint32_t*>(argument);  // size at offset 12
    ++calls;
    if (query[3] == 0) {
      // An 8-byte header and two parameters of 8 bytes each make 24.
      query[3] = 24;
      return 0;
    }
    // The request carries the buffer address as a 64-bit integer at offset 16. It is copied out
    // and then turned back into a pointer.
    std::uint64_t data = 0;
    std::memcpy(&data, static_cast<char*>(argument) + 16, 8);
    auto* answer = reinterpret_cast<unsigned char*>(static_cast<std::uintptr_t>(data));
    const std::uint32_t count = 2;
    std::memcpy(answer, &count, 4);
    answer[16] = 1;  // has VRAM
    return 0;
  };
  EXPECT_EQ(read("xe", xe).integrated, false);
  // Exactly one call for the size and one for the data.
  EXPECT_EQ(calls, 2);
}

TEST_F(DrmClients, RenderNodeSearch) {
  if (!render_node("renderD129", "1:3", false)) GTEST_SKIP();
  // A "dev" file without a node, numbers that differ from the node's, a link in dev/dri:
  // none is the device's node.
  EXPECT_EQ(read("i915", &testing::integrated_intel_ioctl).integrated, std::nullopt);
  if (!render_node("renderD128", "226:128")) GTEST_SKIP() << "mknod needs privileges";
  fs::remove(dir / "dev/dri/renderD128");
  // The node now has numbers 1:3 while the "dev" file still says 226:128. The name matches, but
  // that is not enough.
  ASSERT_EQ(::mknod((dir / "dev/dri/renderD128").c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0);
  // Leaves renderD128 as the only candidate, so the next result depends on it alone.
  fs::remove_all(device() / "drm/renderD129");
  EXPECT_EQ(read("i915", &testing::integrated_intel_ioctl).integrated, std::nullopt);

  fs::remove(dir / "dev/dri/renderD128");
  // The numbers now agree with the link's target, so the only thing left to refuse is that the
  // entry in dev/dri is a symbolic link and not the node itself.
  write_file(device() / "drm/renderD128/dev", "1:3\n");
  ASSERT_EQ(::mknod((dir / "dev/null-like").c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0);
  fs::create_symlink(dir / "dev/null-like", dir / "dev/dri/renderD128");
  EXPECT_EQ(read("i915", &testing::integrated_intel_ioctl).integrated, std::nullopt);
}

TEST_F(DrmClients, UnreadableDevStopsTheSearch) {
  if (!render_node("renderD128", "1:3")) GTEST_SKIP() << "mknod needs privileges";
  // The node in dev/dri is the one that gives an answer in RenderNodeAnswersIntegrated. Only the
  // unreadable numbers differ, and they alone must leave the value empty.
  write_file(device() / "drm/renderD128/dev", "garbage\n");
  EXPECT_EQ(read("i915", &testing::integrated_intel_ioctl).integrated, std::nullopt);
}

}  // namespace
}  // namespace korvel::platform

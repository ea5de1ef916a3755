// The NVIDIA query: the CSV rules, the free-memory map, and the real tool path against the
// stand-in program placed at /usr/bin/nvidia-smi inside a private mount namespace.
#include "korvel/platform/hardware/nvidia_smi.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "hardware_fixture.hpp"
#include "korvel/testing/files.hpp"

namespace korvel::platform {
namespace {

namespace fs = std::filesystem;
using korvel::testing::TempFolder;
using korvel::testing::write_file;

// The columns are id, name, total memory, used memory, utilization and PCI address, with memory in
// MiB.
const std::string example = "GPU-1a2b, NVIDIA Test GPU, 24576, 1024, 5, 00000000:01:00.0\n";

TEST(NvidiaCsv, ExampleLine) {
  auto records = parse_nvidia_smi_csv(example);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  const Accelerator& gpu = (*records)[0];
  EXPECT_EQ(gpu.id, "GPU-1a2b");
  EXPECT_EQ(gpu.name, "NVIDIA Test GPU");
  EXPECT_EQ(gpu.vendor, "NVIDIA");
  // 24576 * 1048576 = 25769803776 bytes in total, and 1024 MiB used are 1073741824. The
  // free-memory map below holds the difference, 24696061952.
  EXPECT_EQ(gpu.memory_bytes, 25769803776u);
  EXPECT_EQ(gpu.used_memory_bytes, 1073741824u);
  EXPECT_EQ(gpu.utilization_percent, 5.0);
  EXPECT_EQ(gpu.metrics_scope, "machine");
  EXPECT_EQ(gpu.memory_measurement, "driver_used");
  EXPECT_EQ(gpu.integrated, std::nullopt);
  EXPECT_EQ(gpu.source, "nvidia-smi");
  EXPECT_EQ(gpu.engine_support, "unverified");
  EXPECT_EQ(nvidia_free_memory_from_csv(example),
            (std::map<std::string, std::uint64_t>{{"00000000:01:00.0", 24696061952u}}));
}

// A bad figure empties its own field and does not refuse the line. Used memory also needs a valid
// total and may not exceed it, so 2048 of 1024 gives a total but no used figure.
TEST(NvidiaCsv, Columns) {
  struct Case {
    std::string line;
    std::optional<std::uint64_t> memory;
    std::optional<std::uint64_t> used;
    std::optional<double> busy;
  };
  // Fractions and exponents are accepted: 0.5 MiB is 524288 bytes and 1e3 is 1000 MiB. A total
  // must be above 0 and below 1048576 MiB, so 1048575 is still taken. Utilization must lie from 0
  // to 100, so 100.5 and -1 give none, while "+5" reads as 5.
  const std::vector<Case> cases = {
      {"GPU-1, G, 24576, 1024, [N/A], 0000:01:00.0", 25769803776u, 1073741824u, std::nullopt},
      {"GPU-1, G, [N/A], 1024, 5, 0000:01:00.0", std::nullopt, std::nullopt, 5.0},
      {"GPU-1, G, 1024, 2048, 5, 0000:01:00.0", 1073741824u, std::nullopt, 5.0},
      {"GPU-1, G, 0.5, 0.25, 100, 0000:01:00.0", 524288u, 262144u, 100.0},
      {"GPU-1, G, 1048576, 0, 100.5, 0000:01:00.0", std::nullopt, std::nullopt, std::nullopt},
      {"GPU-1, G, 1048575, -0, -1, 0000:01:00.0", 1099510579200u, 0u, std::nullopt},
      {"GPU-1, G, inf, nan, nan, 0000:01:00.0", std::nullopt, std::nullopt, std::nullopt},
      {"GPU-1, G, 0, 0, +5, 0000:01:00.0", std::nullopt, std::nullopt, 5.0},
      {"GPU-1, G, 1e3, 1e1, 0, 0000:01:00.0", 1048576000u, 10485760u, 0.0},
  };
  for (const Case& c : cases) {
    auto records = parse_nvidia_smi_csv(c.line);
    ASSERT_TRUE(records) << c.line;
    EXPECT_EQ((*records)[0].memory_bytes, c.memory) << c.line;
    EXPECT_EQ((*records)[0].used_memory_bytes, c.used) << c.line;
    EXPECT_EQ((*records)[0].utilization_percent, c.busy) << c.line;
  }
}

// One refused line discards the good ones too, so a caller never gets a partial list. Text without
// a single record is refused as well.
TEST(NvidiaCsv, AllLinesOrNone) {
  const std::string good = "GPU-2, Second, 8192, 0, 0, 0000:02:00.0\n";
  const std::vector<std::string> refused = {
      "",
      "\n  \n",
      good + "GPU-3, five columns, 1, 1, 1\n",
      good + "GPU-3, seven, 1, 1, 1, 0000:03:00.0, x\n",
      good + "GPX-3, wrong prefix, 1, 1, 1, 0000:03:00.0\n",
      good + "GPU-3, , 1, 1, 1, 0000:03:00.0\n",
      good + "GPU, short uuid, 1, 1, 1, 0000:03:00.0\n",
      good + "GPU-" + std::string(97, 'u') + ", long uuid, 1, 1, 1, 0000:03:00.0\n",
  };
  for (const auto& text : refused)
    EXPECT_FALSE(parse_nvidia_smi_csv(text)) << text;
  // Blank lines, carriage returns and leading blanks are passed over, and the two real lines
  // remain.
  auto spaced = parse_nvidia_smi_csv("\r\n  " + good + "\r\n\n" + example);
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->size(), 2u);
  // The id may have 96 characters after "GPU-", one fewer than the refused case above. The last
  // column is not checked here: "x" is no PCI address, yet the line is accepted.
  EXPECT_TRUE(parse_nvidia_smi_csv("GPU-" + std::string(96, 'u') + ", long uuid, 1, 1, 1, x\n"));
}

// The limit is 64 records, and a 65th refuses the whole text instead of being cut off. The
// repeated address does not matter to the parser.
TEST(NvidiaCsv, AtMost64Gpus) {
  std::string text;
  for (int i = 0; i < 64; ++i)
    text += "GPU-" + std::to_string(i) + ", G, 1, 0, 0, 0000:01:00.0\n";
  auto records = parse_nvidia_smi_csv(text);
  ASSERT_TRUE(records);
  EXPECT_EQ(records->size(), 64u);
  EXPECT_FALSE(parse_nvidia_smi_csv(text + "GPU-64, G, 1, 0, 0, 0000:01:00.0\n"));
}

TEST(NvidiaCsv, FreeMemoryMap) {
  // Here a GPU with a missing figure or an unusable address is left out while the others stay. The
  // keys are in normal form, so "0000:04:00.0" is stored with eight domain digits, and its 8 - 2 =
  // 6 MiB are 6291456 bytes.
  EXPECT_EQ(nvidia_free_memory_from_csv("GPU-1, A, 2, 1, 0, 00000000:01:00.0\n"
                                        "GPU-2, B, [N/A], 1, 0, 00000000:02:00.0\n"
                                        "GPU-3, C, 4, 1, 0, not-an-address\n"
                                        "GPU-4, D, 8, 2, 0, 0000:04:00.0\n"),
            (std::map<std::string, std::uint64_t>{{"00000000:01:00.0", 1048576u},
                                                  {"00000000:04:00.0", 6291456u}}));
  // Both spellings normalize to the same address. Since the free memory cannot be tied to one GPU,
  // the whole map is empty; neither line wins.
  EXPECT_TRUE(nvidia_free_memory_from_csv("GPU-1, A, 2, 1, 0, 0000:01:00.0\n"
                                          "GPU-2, B, 2, 1, 0, 00000000:01:00.0\n")
                  .empty());
  EXPECT_TRUE(nvidia_free_memory_from_csv("garbage").empty());
}

// Kind and vendor must both match: the NPU stays despite its NVIDIA vendor. Both copies of the
// NVIDIA GPU go, and the remaining records keep their order.
TEST(NvidiaCsv, DropSysfsNvidiaGpus) {
  std::vector<Accelerator> list;
  auto nvidia = new_accelerator("sysfs-gpu-0000:01:00.0", "gpu", "nvidia", "sysfs");
  nvidia.vendor = "NVIDIA";
  auto amd = new_accelerator("sysfs-gpu-0000:03:00.0", "gpu", "amdgpu", "sysfs");
  amd.vendor = "AMD";
  auto npu = new_accelerator("sysfs-npu-0000:00:0b.0", "npu", "x", "sysfs");
  npu.vendor = "NVIDIA";
  list = {amd, nvidia, npu, nvidia};
  drop_sysfs_nvidia_gpus(list);
  EXPECT_EQ(list, (std::vector<Accelerator>{amd, npu}));
}

TEST(NvidiaQuery, MissingToolGivesNothing) {
  struct stat info {};
  // A tool in either place could answer the query, so the test has meaning only where both are
  // absent.
  if (::stat("/usr/bin/nvidia-smi", &info) == 0 ||
      ::stat("/usr/lib/wsl/lib/nvidia-smi", &info) == 0)
    GTEST_SKIP() << "this machine has nvidia-smi";
  EXPECT_EQ(query_nvidia_smi(), std::nullopt);
  EXPECT_TRUE(nvidia_free_memory_by_pci().empty());
}

// The stand-in in a folder of its own, with its knobs beside it.
class StandIn : public ::testing::Test {
 protected:
  void knobs(const std::string& lines) {
    // Overwriting lets one test call this again with other knobs, as the loop over the failure
    // modes does.
    fs::copy_file(fs::path(KORVEL_STANDINS_DIR) / "nvidia-smi", dir / "nvidia-smi",
                  fs::copy_options::overwrite_existing);
    write_file(dir / "nvidia-smi.env", lines);
  }

  // The probe's report, or a skip when no namespace can be made here.
  std::string probe(const std::string& command) {
    auto run = testing::run_with_standins(dir.path(), KORVEL_HARDWARE_PROBE, {command});
    if (run.exit_code == 77 ||
        (run.exit_code != 0 && run.err.find("unshare") != std::string::npos)) {
      // GTEST_SKIP returns without a value and so cannot be used in a function that returns a
      // string. The flag passes the decision on, and each test must look at it before it compares
      // the text.
      skipped = true;
      return "no private mount namespace with an overlay here: " + run.err;
    }
    // A non-fatal check for the same reason: the fatal form also returns without a value.
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return run.out;
  }

  TempFolder dir;
  bool skipped = false;
};

TEST_F(StandIn, Answers) {
  knobs("STANDIN_CSV='GPU-1a2b, NVIDIA Test GPU, 24576, 1024, 5, 00000000:01:00.0\\n'\n");
  const std::string out = probe("nvidia-query");
  if (skipped) GTEST_SKIP() << out;
  // Nothing follows "CHILDREN ", so the tool was reaped before the query returned.
  EXPECT_EQ(out, "OUTPUT\n" + example + "CHILDREN \n");
}

TEST_F(StandIn, ClearedEnvironment) {
  knobs("STANDIN_MODE=environment\n");
  const std::string out = probe("nvidia-query");
  if (skipped) GTEST_SKIP() << out;
  // The test's own variables stay behind; PATH (and LD_LIBRARY_PATH where set) go along.
  std::string expected = "PATH ";
  if (std::getenv("LD_LIBRARY_PATH") != nullptr) expected = "LD_LIBRARY_PATH PATH ";
  EXPECT_EQ(out, "OUTPUT\nGPU-env, " + expected + ", 1, 0, 0, 00000000:01:00.0\nCHILDREN \n");
}

TEST_F(StandIn, FailuresGiveNothing) {
  // Each failure must give no output at all, not a part of it. The 65537 bytes are one more than
  // the limit that the next test reads in full.
  for (const char* mode :
       {"STANDIN_MODE=exit\n", "STANDIN_MODE=exit\nSTANDIN_STATUS=1\n", "STANDIN_MODE=garbage\n",
        "STANDIN_MODE=oversized\n", "STANDIN_MODE=oversized\nSTANDIN_BYTES=65537\n",
        "STANDIN_MODE=unknown\n"}) {
    knobs(mode);
    const std::string out = probe("nvidia-query");
    if (skipped) GTEST_SKIP() << out;
    EXPECT_EQ(out, "NOTHING\nCHILDREN \n") << mode;
  }
}

TEST_F(StandIn, OutputAtTheLimitIsRead) {
  knobs("STANDIN_MODE=oversized\nSTANDIN_BYTES=65536\n");
  const std::string out = probe("nvidia-query");
  if (skipped) GTEST_SKIP() << out;
  // The 65536 characters have no newline after them, so CHILDREN follows directly on the same
  // line.
  EXPECT_EQ(out, "OUTPUT\n" + std::string(65536, 'x') + "CHILDREN \n");
}

TEST_F(StandIn, FreeMemory) {
  knobs(
      "STANDIN_CSV='GPU-a, A, 24576, 1024, 5, 00000000:01:00.0\\nGPU-b, B, 8192, 8192, 0, "
      "0000:02:00.0\\n'\n");
  const std::string out = probe("nvidia-free");
  if (skipped) GTEST_SKIP() << out;
  // A GPU whose 8192 MiB are all in use is listed with 0 bytes, not left out, so a full GPU can be
  // told from an unknown one.
  EXPECT_EQ(out, "00000000:01:00.0 24696061952\n00000000:02:00.0 0\nEND\n");
}

// The probe reports its children when the tool has started, at 1999 ms, and after the query has
// returned. The hand-moved clock makes the two-second limit exact without a real wait.
TEST_F(StandIn, HungToolIsKilledAtTheLimitAndReaped) {
  knobs("STANDIN_MODE=hang\n");
  const std::string out = probe("nvidia-hang");
  if (skipped) GTEST_SKIP() << out;
  std::istringstream lines(out);
  std::string running;
  std::string before;
  std::string returned;
  std::string after;
  std::getline(lines, running);
  std::getline(lines, before);
  std::getline(lines, returned);
  std::getline(lines, after);
  // One child runs up to the last moment of the limit, and none is left, not even a zombie.
  ASSERT_TRUE(running.starts_with("RUNNING ")) << out;
  // "RUNNING " has eight characters, and the rest is the list of pids. A blank inside it would
  // mean more than one child.
  const std::string pid = running.substr(8);
  EXPECT_FALSE(pid.empty());
  EXPECT_EQ(pid.find(' '), std::string::npos);
  // The same pid at 1999 ms shows that the first tool is still running and was neither killed
  // early nor started again.
  EXPECT_EQ(before, "BEFORE_LIMIT " + pid);
  EXPECT_EQ(returned, "RETURNED NOTHING");
  EXPECT_EQ(after, "AFTER ");
}

}  // namespace
}  // namespace korvel::platform

// The engine log parser over engine output lines: buffer, offload, device and out-of-memory
// reports (with colour sequences and the real CPU engine's own lines), what readiness still
// lets through, the backend and memory questions asked of the record, and the cutting of a
// byte stream into lines, an endless line included.
#include "korvel/server/engine/engine_log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

namespace korvel::server::engine {
namespace {

using Buffers = std::map<std::pair<std::string, std::string>, std::uint64_t>;

// Feeds the lines in order to one fresh record, so a case can test a single line or how later
// lines add to earlier ones. With ready set before the first line, the parser treats them all as
// output of an engine that has finished loading.
EngineLog parsed(std::initializer_list<std::string_view> lines, bool ready = false) {
  EngineLog log;
  log.ready = ready;
  for (const auto line : lines)
    parse_engine_log(log, line);
  return log;
}

// The device and the kind of buffer together form the key, and the component decides what "model"
// means: weights from load_tensors, projector from clip_model_loader. Sizes become whole bytes:
// 0.49 MiB is 513802.24 bytes and is kept as 513802. CPU_Mapped is no GPU device, so its line
// leaves no entry.
TEST(EngineLog, BufferReports) {
  const struct {
    std::string line;
    Buffers buffers;
  } cases[] = {
      {"load_tensors:        CUDA0 model buffer size =  3683.45 MiB",
       {{{"CUDA0", "weights"}, 3862377267}}},
      {"load_tensors:   CPU_Mapped model buffer size =  3683.45 MiB", {}},
      {"llama_kv_cache:      CUDA0 KV buffer size =   512.00 MiB", {{{"CUDA0", "kv"}, 536870912}}},
      {"llama_memory_recurrent: Vulkan1 RS buffer size = 1.00 MiB",
       {{{"Vulkan1", "recurrent"}, 1048576}}},
      {"llama_context:  CUDA0  output buffer size = 0.49 MiB", {{{"CUDA0", "output"}, 513802}}},
      {"sched_reserve:  CUDA12 compute buffer size = +2 MiB", {{{"CUDA12", "compute"}, 2097152}}},
      {"clip_model_loader: CUDA0 model buffer size = 600.00 MiB",
       {{{"CUDA0", "projector"}, 629145600}}},
      // "model" needs the tensor loader or the projector loader; other kinds any component.
      {"llama_context: CUDA0 model buffer size = 1.00 MiB", {}},
      {"mtmd_context: CUDA0 KV buffer size = 1.00 MiB", {{{"CUDA0", "kv"}, 1048576}}},
      // Sizes: MiB only, below 1048576 MiB, not negative.
      {"llama_context:      CUDA0 compute buffer size =     3.50 GiB", {}},
      {"llama_context: CUDA0 compute buffer size = 1048576.00 MiB", {}},
      {"llama_context: CUDA0 compute buffer size = 1048575.99 MiB",
       {{{"CUDA0", "compute"}, 1099511617290}}},
      {"llama_context: CUDA0 compute buffer size = -1.00 MiB", {}},
      {"llama_context: CUDA0 compute buffer size = nan MiB", {}},
      {"llama_context: CUDA0 compute buffer size = MiB", {}},
      // No component word, an unknown one, no word after the device, an unknown kind.
      {"CUDA0 compute buffer size = 1.00 MiB", {}},
      {"other: CUDA0 compute buffer size = 1.00 MiB", {}},
      {"llama_context: CUDA0 buffer size = 1.00 MiB", {}},
      {"llama_context: CUDA0 scratch buffer size = 1.00 MiB", {}},
      // Colour sequences around every word.
      {"\x1b[0mload_tensors:\x1b[1;32m  CUDA0\x1b[0m model buffer size = \x1b[33m10.00 MiB\x1b[0m",
       {{{"CUDA0", "weights"}, 10485760}}},
  };
  // Each line gets a record of its own, so a refused line must leave the map empty and cannot hide
  // behind an earlier report.
  for (const auto& c : cases)
    EXPECT_EQ(parsed({c.line}).buffers, c.buffers) << c.line;

  // The largest size is kept.
  EXPECT_EQ(parsed({"llama_kv_cache: CUDA0 KV buffer size = 512.00 MiB",
                    "llama_kv_cache: CUDA0 KV buffer size = 256.00 MiB"})
                .buffers,
            (Buffers{{{"CUDA0", "kv"}, 536870912}}));
}

// A report counts only if it comes from load_tensors, in either case of letters, and gives both a
// count and a total. The count may not be above the total, so 34/33 is refused, and 4294967296 is
// refused as one more than 32 bits can hold.
TEST(EngineLog, OffloadReports) {
  const struct {
    std::string_view line;
    std::uint32_t layers;
  } cases[] = {
      {"load_tensors: offloaded 33/33 layers to GPU", 33},
      {"LOAD_TENSORS: OFFLOADED 20/33 LAYERS TO GPU", 20},
      {"load_tensors: offloaded +7/+33 layers to gpu", 7},
      {"load_tensors: offloaded 34/33 layers to GPU", 0},
      {"load_tensors: offloaded 0/0 layers to GPU", 0},
      {"load_tensors: offloaded 4294967296/4294967297 layers to GPU", 0},
      {"load_tensors: offloaded 33 layers to GPU", 0},
      {"llama_model: offloaded 33/33 layers to GPU", 0},
  };
  for (const auto& c : cases) {
    const EngineLog log = parsed({c.line});
    EXPECT_EQ(log.offloaded_layers, c.layers) << c.line;
    // A refused report must leave no trace at all: neither a layer count nor the mark that an
    // offload was seen.
    EXPECT_EQ(log.offload_seen, c.layers > 0) << c.line;
  }
  // A later, smaller report does not lower the count: 30 stays after 10.
  EXPECT_EQ(parsed({"load_tensors: offloaded 30/33 layers to GPU",
                    "load_tensors: offloaded 10/33 layers to GPU"})
                .offloaded_layers,
            30u);
}

TEST(EngineLog, DeviceReports) {
  EngineLog log = parsed({
      "llama_model_load_from_file_impl: using device CUDA0 (NVIDIA GeForce RTX 4090) "
      "(0000:01:00.0) - 23000 MiB free",
      "llama_model_load_from_file_impl: using device Vulkan0 (AMD Radeon) - 8000 MiB free",
      "using device CUDA0 (0000:01:00.0) using device CUDA1 (0000:02:00.0)",
  });
  // CUDA0 is reported twice but listed once, in order of first sight. The third line names two
  // devices and only the first counts, so CUDA1 is missing.
  EXPECT_EQ(log.devices, (std::vector<std::string>{"CUDA0", "Vulkan0"}));
  // The repeated report moves this back from Vulkan0 to CUDA0: it follows the latest report, not
  // the latest new device.
  EXPECT_EQ(log.last_device, "CUDA0");
  // The four-digit PCI domain 0000 is widened to eight digits, the form in which the free memory
  // figures are keyed in the DeviceMemoryExceeded test. Vulkan0 came without an address and gets
  // no entry. The second address on the third line belongs to CUDA1 and does not spoil the one
  // known for CUDA0.
  EXPECT_EQ(log.device_addresses,
            (std::map<std::string, std::optional<std::string>>{{"CUDA0", "00000000:01:00.0"}}));

  // Another address for the same device, or two in one line, make it unknown for good.
  parse_engine_log(log, "using device CUDA0 (0000:03:00.0)");
  EXPECT_EQ(log.device_addresses["CUDA0"], std::nullopt);
  parse_engine_log(log, "using device CUDA0 (0000:01:00.0)");
  // Seeing the first address again does not bring it back, since the conflict has already shown
  // that the name does not stand for one card.
  EXPECT_EQ(log.device_addresses["CUDA0"], std::nullopt);
  parse_engine_log(log, "using device CUDA2 (0000:04:00.0) (0000:05:00.0)");
  EXPECT_EQ(log.device_addresses["CUDA2"], std::nullopt);
  // A device whose address is unclear is still the last one reported.
  EXPECT_EQ(log.last_device, "CUDA2");

  // Names the rule refuses change nothing.
  const EngineLog none = parsed({"using device CPU (0000:01:00.0)", "using device  ",
                                 "using device cuda0", "using deviceCUDA0"});
  // The refused forms are a CPU device, a blank name, a lower-case name and a name with no space
  // before it. The CPU line carries a valid address, which must not be kept either.
  EXPECT_TRUE(none.devices.empty());
  EXPECT_TRUE(none.device_addresses.empty());
}

TEST(EngineLog, OutOfMemoryReports) {
  for (const std::string_view line :
       {"ggml_vulkan: Device memory allocation of size 1 failed.",
        "ggml_vulkan: vk::Device::allocateMemory: ErrorOutOfDeviceMemory",
        "CUDA error: out of memory",
        "ggml_backend_cuda_buffer_type_alloc_buffer: allocating "
        "5000.00 MiB on device 0: cudaMalloc failed: out of memory",
        "vulkan: not enough memory", "ggml_cuda: failed to allocate 1 MiB",
        "out of device memory"}) {
    // Each line is tried while the engine loads and again once it is ready, since memory can also
    // run out later, during a request.
    EXPECT_TRUE(parsed({line}).out_of_memory) << line;
    EXPECT_TRUE(parsed({line}, true).out_of_memory) << line;
  }
  // These lines each lack a part: the first two speak of a failure without naming a GPU, and the
  // third names device memory without any failure.
  for (const std::string_view line :
       {"main: out of memory", "failed to allocate CPU buffer", "device memory allocation"})
    EXPECT_FALSE(parsed({line}).out_of_memory) << line;
}

// The first three lines would each be recorded during loading. Once the engine is ready they must
// be ignored, so that later output cannot change what was learned about the load.
TEST(EngineLog, ReadyKeepsOnlyOutOfMemory) {
  const EngineLog log = parsed({"load_tensors: CUDA0 model buffer size = 10.00 MiB",
                                "load_tensors: offloaded 33/33 layers to GPU",
                                "using device CUDA0 (0000:01:00.0)", "cuda: out of memory"},
                               true);
  EXPECT_TRUE(log.buffers.empty());
  EXPECT_EQ(log.offloaded_layers, 0u);
  EXPECT_FALSE(log.offload_seen);
  EXPECT_TRUE(log.devices.empty());
  EXPECT_TRUE(log.out_of_memory);
}

// Lines the real CPU engine prints while it loads the tiny model: nothing of them is GPU
// evidence.
TEST(EngineLog, RealCpuEngineLines) {
  const EngineLog log =
      parsed({"warning: no usable GPU found, --gpu-layers option will be ignored",
              "0.00.064.723 I load_tensors: loading model tensors, this can take a while... "
              "(load_mode = mmap)",
              "0.00.065.175 I load_tensors:   CPU_Mapped model buffer size =     0.45 MiB",
              "0.00.065.655 I llama_context:        CPU  output buffer size =     0.00 MiB",
              "0.00.065.762 I llama_kv_cache:        CPU KV buffer size =     0.25 MiB",
              "0.00.082.422 I sched_reserve:        CPU compute buffer size =     1.51 MiB",
              "0.00.016.000 I common_init_: fitting params to device memory ..."});
  EXPECT_TRUE(log.buffers.empty());
  EXPECT_TRUE(log.devices.empty());
  EXPECT_FALSE(log.out_of_memory);
  // With no device and no offloaded layers on record, the backend stays unknown; the parser does
  // not conclude "cpu" from the missing GPU lines.
  EXPECT_EQ(backend_from_log(log),
            (std::pair<std::string, std::optional<std::string>>{"unknown", std::nullopt}));
}

TEST(EngineLog, BackendFromLog) {
  using Backend = std::pair<std::string, std::optional<std::string>>;
  // Fills in only the two fields the answer is drawn from, without going through the parser.
  const auto backend = [](std::vector<std::string> devices, std::uint32_t layers) {
    EngineLog log;
    log.devices = std::move(devices);
    log.offloaded_layers = layers;
    return backend_from_log(log);
  };
  // Two devices of one kind settle the backend but not the device, so the device stays empty.
  EXPECT_EQ(backend({"CUDA0", "CUDA1"}, 40), (Backend{"cuda", std::nullopt}));
  EXPECT_EQ(backend({"CUDA0"}, 40), (Backend{"cuda", "CUDA0"}));
  // Devices of two kinds leave open which one took the layers, so neither is named.
  EXPECT_EQ(backend({"CUDA0", "Vulkan0"}, 40), (Backend{"unknown", std::nullopt}));
  // A device that was found but given no layers does not prove that the engine runs on it.
  EXPECT_EQ(backend({"CUDA0"}, 0), (Backend{"unknown", std::nullopt}));
  EXPECT_EQ(backend({"Vulkan0"}, 20), (Backend{"vulkan", "Vulkan0"}));
  EXPECT_EQ(backend({}, 20), (Backend{"unknown", std::nullopt}));
}

// A device's buffers are added up and held against the free memory at its address. CUDA0 needs
// 4096 + 1024 MiB, which is 5 GiB, and has 4.5 GiB free. Each buffer alone would fit, so only the
// sum shows the excess. CUDA1 needs 1 GiB of its 4 GiB.
TEST(EngineLog, DeviceMemoryExceeded) {
  constexpr std::uint64_t gib = 1073741824;
  EngineLog log = parsed({"using device CUDA0 (0000:01:00.0)", "using device CUDA1 (0000:02:00.0)",
                          "load_tensors: CUDA0 model buffer size = 4096.00 MiB",
                          "llama_kv_cache: CUDA0 KV buffer size = 1024.00 MiB",
                          "load_tensors: CUDA1 model buffer size = 1024.00 MiB"});
  const std::map<std::string, std::uint64_t> free{{"00000000:01:00.0", 4 * gib + gib / 2},
                                                  {"00000000:02:00.0", 4 * gib}};
  EXPECT_TRUE(device_memory_exceeded(log, "CUDA0", free));
  EXPECT_FALSE(device_memory_exceeded(log, "CUDA1", free));
  EXPECT_FALSE(device_memory_exceeded(log, "CUDA0", {}));  // address without a free figure
  EXPECT_FALSE(device_memory_exceeded(log, "CUDA9", free));
  // Without a known address no free figure can be matched to the device, so the same 5 GiB no
  // longer count as too much.
  log.device_addresses["CUDA0"] = std::nullopt;
  EXPECT_FALSE(device_memory_exceeded(log, "CUDA0", free));
  // A sum past 64 bits is no evidence.
  log.device_addresses["CUDA1"] = "00000000:02:00.0";
  // Added to the 1 GiB of weights already recorded for CUDA1, this goes past the largest 64-bit
  // value.
  log.buffers[{"CUDA1", "kv"}] = ~std::uint64_t{0};
  EXPECT_FALSE(device_memory_exceeded(log, "CUDA1", free));
}

// The cutter keeps an unfinished line between feeds. Here "sec" waits for "ond" to become
// "second".
TEST(EngineLog, LineCutter) {
  EngineLineCutter cutter;
  std::vector<std::string> lines;
  const auto keep = [&](std::string line) { lines.push_back(std::move(line)); };
  // A carriage return and a line feed each end a line, so the pair gives "first" and then an empty
  // line.
  cutter.feed("first\r\nsec", keep);
  // The byte 0xff is not valid UTF-8 and comes out as the replacement character, which takes three
  // bytes.
  cutter.feed("ond\rthird \xff\n", keep);
  // The ten characters beyond the limit are dropped and do not start a new line, so the next one
  // is "end".
  cutter.feed(std::string(engine_log_line_limit + 10, 'x') + "\nend", keep);
  // The stream stops without a line ending, so the rest has to be asked for. Taking it also
  // empties the cutter, as the second take below shows.
  lines.push_back(cutter.take());
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "", "second", "third \xef\xbf\xbd",
                                             std::string(engine_log_line_limit, 'x'), "end"}));
  EXPECT_EQ(cutter.take(), "");
}

// The reader over a real pipe: lines split across writes, a colour-wrapped report, and an
// endless line that ends only with the stream.
TEST(EngineLog, OutputReaderOverPipe) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  boost::asio::io_context io;
  auto log = new_engine_log();
  // The descriptor owns the read end from here on. The reader makes progress only inside io.run()
  // below.
  auto done = boost::asio::co_spawn(
      io, engine_output_reader(boost::asio::posix::stream_descriptor(io, ends[0]), log),
      boost::asio::use_future);
  // The text is larger than a pipe usually holds, so a write can block until the reader has caught
  // up. Writing on the test thread before io.run() would hang, hence a thread of its own.
  std::thread writer([&] {
    const std::string text = "load_tensors: offloaded 12/3" + std::string("3 layers to GPU\n") +
                             "\x1b[32musing device CUDA0 (0000:01:00.0)\x1b[0m\r\n" +
                             std::string(200000, 'y') + " cuda out of memory";
    // Pieces of 1000 bytes spread the long line over about 200 writes, so the reader has to carry
    // it across many reads.
    for (std::size_t at = 0; at < text.size(); at += 1000) {
      const std::string_view part = std::string_view(text).substr(at, 1000);
      ASSERT_EQ(::write(ends[1], part.data(), part.size()), static_cast<ssize_t>(part.size()));
    }
    ::close(ends[1]);
  });
  io.run();
  writer.join();
  // Passes on an exception that ended the reader, which would otherwise go unnoticed.
  done.get();
  log->with([](const EngineLog& record) {
    EXPECT_EQ(record.offloaded_layers, 12u);
    EXPECT_EQ(record.devices, std::vector<std::string>{"CUDA0"});
    // The report lay beyond the line's first 65536 bytes.
    EXPECT_FALSE(record.out_of_memory);
  });
}

}  // namespace
}  // namespace korvel::server::engine

// Backend and device selection with the stand-in engine pretending to have GPUs: which
// candidates are tried in which order (read from the command lines the stand-in received),
// what the runtime information shows beside what the profile asked for, the device listing
// and its failures (a slow one on a hand-moved clock), and the file check before a start.
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "engine_fixture.hpp"

namespace korvel::server::engine {
namespace {

namespace fs = std::filesystem;
using base::json::JsonValue;
using fixtures::cpu_profile;
using fixtures::EngineFixture;
using fixtures::eventually;
using fixtures::InstalledOptions;
using fixtures::parse;
using fixtures::process_gone;
using namespace std::chrono_literals;

const char* two_gpus = R"({"devices":[{"name":"CUDA0","pci":"0000:01:00.0"},)"
                       R"({"name":"Vulkan0","pci":"0000:02:00.0"}]})";

using Args = std::vector<std::string>;

// The command lines the stand-in received, the device listings as "--list-devices".
std::vector<Args> command_lines(const EngineFixture& f) {
  std::vector<Args> out;
  for (const auto& entry : f.logged("argv"))
    out.push_back(entry["argv"].get<Args>());
  return out;
}

// The value after `option`, "(absent)" without it.
std::string option(const Args& args, const std::string& name) {
  const auto found = std::find(args.begin(), args.end(), name);
  if (found == args.end()) return "(absent)";
  return found + 1 == args.end() ? "" : *(found + 1);
}

// The engine offer as a multi-backend engine package: its CUDA and Vulkan runtimes installed
// beside the program.
catalog::Offer gpu_package(const fixtures::InstalledModel& installed) {
  catalog::Offer engine = installed.engine;
  engine.distribution = "wevra-engine";
  for (const std::string path : {"runtime/libggml-cuda.so", "runtime/libggml-vulkan.so"}) {
    const std::string content = "runtime " + path;
    engine.artifacts.push_back(
        fixtures::installed_detail::place(installed.engine_dir, path, 0644, &content));
  }
  return engine;
}

targets::Profile auto_gpu(const std::string& engine) {
  targets::Profile profile = cpu_profile(engine);
  profile.backend = "auto";
  profile.gpu_settings = targets::GpuSettings{{"custom", 8}, {"custom", 6}};
  return profile;
}

TEST(EngineSelection, CpuProfileSkipsTheListing) {
  EngineFixture f;
  const auto target = f.target();
  ASSERT_TRUE(f.resolve(target));
  const auto lines = command_lines(f);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(option(lines[0], "--device"), "none");
  EXPECT_EQ(option(lines[0], "--split-mode"), "(absent)");
  EXPECT_EQ(option(lines[0], "--n-gpu-layers"), "0");
  const JsonValue resident = *f.state->engines.resident.lock();
  EXPECT_EQ(resident["backend"], "cpu");
  EXPECT_EQ(resident["configured_backend"], "cpu");
  EXPECT_TRUE(resident["configured_device"].is_null());
  EXPECT_TRUE(resident["device"].is_null());
  // The slot keeps the key of the target as asked, so the next request reuses the engine.
  EXPECT_EQ(f.slot().configuration_key, configuration_key(target).value());
  ASSERT_TRUE(f.resolve(target));
  EXPECT_EQ(command_lines(f).size(), 1u);

  targets::Profile named = cpu_profile(f.installed.engine.id);
  named.device = "CUDA3";
  ASSERT_TRUE(f.resolve(f.target(named)));
  EXPECT_EQ(option(command_lines(f).back(), "--device"), "none");
  EXPECT_EQ((*f.state->engines.resident.lock())["configured_device"], "CUDA3");
}

TEST(EngineSelection, AutoWithoutGpuSettingsStartsAsItIs) {
  InstalledOptions options;
  options.knobs = parse(two_gpus);
  EngineFixture f(options);
  targets::Profile profile = cpu_profile(f.installed.engine.id);
  profile.backend = "auto";
  ASSERT_TRUE(f.resolve(f.target(profile)));
  const auto lines = command_lines(f);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(option(lines[0], "--device"), "(absent)");
  EXPECT_EQ(option(lines[0], "--n-gpu-layers"), "auto");
  EXPECT_EQ((*f.state->engines.resident.lock())["configured_backend"], "auto");
}

TEST(EngineSelection, AutoPrefersCudaThenVulkanThenCpu) {
  InstalledOptions options;
  options.knobs = parse(two_gpus);
  EngineFixture f(options);
  auto target = f.target(auto_gpu(f.installed.engine.id));
  target.engine = gpu_package(f.installed);
  ASSERT_TRUE(f.resolve(target));
  auto lines = command_lines(f);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], Args{"--list-devices"});
  EXPECT_EQ(option(lines[1], "--device"), "CUDA0");
  EXPECT_EQ(option(lines[1], "--split-mode"), "none");
  EXPECT_EQ(option(lines[1], "--n-gpu-layers"), "8");
  JsonValue resident = *f.state->engines.resident.lock();
  EXPECT_EQ(resident["backend"], "cuda");
  EXPECT_EQ(resident["device"], "CUDA0");
  EXPECT_EQ(resident["configured_backend"], "auto");
  EXPECT_TRUE(resident["configured_device"].is_null());
  ASSERT_TRUE(f.resolve(target));
  EXPECT_EQ(command_lines(f).size(), 2u);

  // Neither GPU holds the layers: each candidate gets a full start, the CPU last.
  f.installed.set_knobs(
      parse(R"({"layer_limit":2,"devices":[{"name":"CUDA0"},{"name":"Vulkan0"}]})"));
  target.profile.revision = 2;
  ASSERT_TRUE(f.resolve(target));
  lines = command_lines(f);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[2], Args{"--list-devices"});
  EXPECT_EQ(option(lines[3], "--device"), "CUDA0");
  EXPECT_EQ(option(lines[4], "--device"), "Vulkan0");
  EXPECT_EQ(option(lines[4], "--n-gpu-layers"), "6");
  EXPECT_EQ(option(lines[5], "--device"), "none");
  EXPECT_EQ(option(lines[5], "--n-gpu-layers"), "0");
  resident = *f.state->engines.resident.lock();
  EXPECT_EQ(resident["backend"], "cpu");
  EXPECT_EQ(resident["configured_backend"], "auto");
  EXPECT_TRUE(f.slot().log->with([](const EngineLog& log) { return !log.out_of_memory; }));
}

TEST(EngineSelection, AutoFallsBackToCpuWhenTheListingFails) {
  InstalledOptions options;
  options.knobs = parse(R"({"list_devices":{"exit_code":1},"devices":[{"name":"CUDA0"}]})");
  EngineFixture f(options);
  auto target = f.target(auto_gpu(f.installed.engine.id));
  target.engine = gpu_package(f.installed);
  ASSERT_TRUE(f.resolve(target));
  const auto lines = command_lines(f);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(option(lines[1], "--device"), "none");
  EXPECT_EQ((*f.state->engines.resident.lock())["configured_backend"], "auto");
}

TEST(EngineSelection, ExplicitGpuBackends) {
  InstalledOptions options;
  options.knobs = parse(R"({"devices":[{"name":"CUDA0"}]})");
  EngineFixture f(options);
  const catalog::Offer package = gpu_package(f.installed);

  // A device the listing does not have: nothing is started.
  targets::Profile cuda = cpu_profile(f.installed.engine.id);
  cuda.backend = "cuda";
  cuda.device = "CUDA1";
  auto target = f.target(cuda);
  target.engine = package;
  EXPECT_EQ(f.resolve(target), base::fail("BACKEND_UNAVAILABLE", 503));
  EXPECT_EQ(command_lines(f), std::vector<Args>{Args{"--list-devices"}});
  // An engine without the backend: the same.
  cuda.device.reset();
  EXPECT_EQ(f.resolve(f.target(cuda)), base::fail("BACKEND_UNAVAILABLE", 503));

  // The first Vulkan device of a listing with a description and an indented line.
  f.installed.set_knobs(parse(R"({"devices":[{"name":"Vulkan0"},{"name":"Vulkan1"}],)"
                              R"("list_devices":{"lines":["Available devices:",)"
                              R"j("Vulkan0: Stand-in GPU (8192 MiB, 8000 MiB free)",)j"
                              R"j("  Vulkan1: Other GPU (4096 MiB, 4000 MiB free)"]}})j"));
  targets::Profile vulkan = cpu_profile(f.installed.engine.id);
  vulkan.backend = "vulkan";
  vulkan.gpu_layers = 4;
  target = f.target(vulkan);
  target.engine = package;
  ASSERT_TRUE(f.resolve(target));
  EXPECT_EQ(option(command_lines(f).back(), "--device"), "Vulkan0");
  vulkan.device = "Vulkan1";
  target.profile = vulkan;
  ASSERT_TRUE(f.resolve(target));
  EXPECT_EQ(option(command_lines(f).back(), "--device"), "Vulkan1");
  EXPECT_EQ((*f.state->engines.resident.lock())["configured_device"], "Vulkan1");

  // A listing that fails, even after printing devices, ends an explicit GPU choice.
  f.installed.set_knobs(
      parse(R"({"list_devices":{"exit_code":1},"devices":[{"name":"Vulkan0"}]})"));
  vulkan.device.reset();
  vulkan.revision = 2;
  target.profile = vulkan;
  EXPECT_EQ(f.resolve(target), base::fail("GPU_DISCOVERY_FAILED", 503));
  EXPECT_FALSE(f.engine_pid());
}

// A listing that takes longer than 15 s is killed on the clock's word.
TEST(EngineSelection, SlowListing) {
  base::ManualClock clock;
  InstalledOptions options;
  options.knobs = parse(R"({"list_devices":{"delay_ms":20000},"devices":[{"name":"CUDA0"}]})");
  EngineFixture f(options, clock);
  const catalog::Offer package = gpu_package(f.installed);  // outlives the coroutine
  auto listed = f.spawn(discover_devices(f.state->engines, package));
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1 && !f.logged("argv").empty(); }));
  clock.advance(device_listing_limit - 1ms);
  EXPECT_EQ(listed.wait_for(50ms), std::future_status::timeout);
  clock.advance(1ms);
  EXPECT_EQ(listed.get(), base::fail("GPU_DISCOVERY_FAILED", 503));
  EXPECT_TRUE(process_gone(f.logged("argv").at(0)["pid"].get<pid_t>()));

  f.installed.set_knobs(parse(R"({"devices":[{"name":"CUDA0"},{"name":"CUDA1"}]})"));
  EXPECT_EQ(f.run(discover_devices(f.state->engines, f.installed.engine)),
            (std::vector<std::string>{"CUDA0", "CUDA1"}));
}

TEST(EngineSelection, AlteredFilesStopBeforeAnyStart) {
  EngineFixture f;
  ASSERT_TRUE(f.resolve(f.target()));
  auto other = f.target(cpu_profile(f.installed.engine.id, 2048));
  fs::permissions(f.installed.program, fs::perms::group_write, fs::perm_options::add);
  EXPECT_EQ(f.resolve(other), base::fail("INVALID_ARTIFACT_MODE", 400));
  EXPECT_FALSE(f.engine_pid());
  EXPECT_EQ(command_lines(f).size(), 1u);
}

TEST(EngineSelection, CommandOutputKeepsTheFirstMebibyte) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  boost::asio::io_context io;
  auto kept = boost::asio::co_spawn(
      io, collect_command_output(boost::asio::posix::stream_descriptor(io, ends[0])),
      boost::asio::use_future);
  std::thread writer([&] {
    const std::string block(65536, 'x');
    for (int k = 0; k < 40; ++k)
      ASSERT_EQ(::write(ends[1], block.data(), block.size()), 65536);
    ::close(ends[1]);
  });
  io.run();
  writer.join();
  EXPECT_EQ(kept.get(), std::string(command_output_limit, 'x'));
}

}  // namespace
}  // namespace korvel::server::engine

// The engine slot with real engine processes: the stand-in (installed as the server installs
// engines) for starts, reuse, restarts, the group stop, failures, the readiness deadline on a
// hand-moved clock, out-of-memory evidence and the command line as the engine received it;
// the real CPU engine for start, readiness, reuse and stop. The key is looked for wherever a
// local user or a log could see it.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "engine_fixture.hpp"
#include "korvel/server/storage/installed_artifacts.hpp"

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

std::uint32_t mode_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

fs::path key_file(const EngineFixture& f) {
  return f.dir / "data" / engine_keys_folder / "engine.key";
}

std::vector<std::vector<std::string>> argvs(const EngineFixture& f) {
  std::vector<std::vector<std::string>> out;
  for (const auto& entry : f.logged("argv"))
    out.push_back(entry["argv"].get<std::vector<std::string>>());
  return out;
}

// The command lines of every process on the machine that we may read.
std::vector<std::string> all_command_lines() {
  std::vector<std::string> lines;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    lines.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return lines;
}

TEST(EngineProcesses, StartReuseRestartAndGroupStop) {
  InstalledOptions options;
  options.knobs = parse(R"({"grandchild":true})");
  EngineFixture f(options);
  const auto first = f.target();
  ASSERT_TRUE(f.start_engine(first));

  const pid_t pid = *f.engine_pid();
  {
    EngineSlot& slot = f.slot();
    EXPECT_EQ(slot.configuration_key, configuration_key(first).value());
    EXPECT_EQ(slot.model, f.installed.model.id);
    EXPECT_EQ(slot.backend, "cpu");
    EXPECT_TRUE(slot.last_use);
    EXPECT_TRUE(slot.base_url.starts_with("http://127.0.0.1:"));
    EXPECT_EQ(slot.api_key.size(), 43u);
    // The key travels in a private file, never on the command line.
    EXPECT_EQ(korvel::testing::read_file(key_file(f)), slot.api_key + "\n");
    EXPECT_EQ(mode_of(key_file(f)), 0600u);
    EXPECT_EQ(mode_of(key_file(f).parent_path()), 0700u);
    EXPECT_TRUE(slot.log->with([](const EngineLog& log) { return log.ready; }));
  }
  EXPECT_EQ(*f.state->engines.resident.lock(),
            parse(R"({"model":"standin-model","engine":"standin-engine","profile_revision":1,)"
                  R"("context":1024,"backend":"cpu","configured_backend":"cpu","device":null,)"
                  R"("configured_device":null})"));
  // Readiness was asked with the key.
  const auto health = f.logged("path");
  ASSERT_FALSE(health.empty());
  EXPECT_EQ(health.front()["path"], "/health");
  EXPECT_EQ(health.front()["auth"], "bearer");

  // The same target again: nothing is started.
  ASSERT_TRUE(f.start_engine(first));
  EXPECT_EQ(f.engine_pid(), pid);
  EXPECT_EQ(argvs(f).size(), 1u);

  // Another context: the engine and its grandchild go, a new one comes.
  const auto first_grandchild = f.logged("grandchild").at(0)["grandchild"].get<pid_t>();
  auto wider = f.target(cpu_profile(f.installed.engine.id, 2048));
  ASSERT_TRUE(f.start_engine(wider));
  EXPECT_NE(f.engine_pid(), pid);
  EXPECT_TRUE(process_gone(pid));
  EXPECT_TRUE(eventually([&] { return process_gone(first_grandchild); }));
  EXPECT_EQ(argvs(f).size(), 2u);
  EXPECT_EQ((*f.state->engines.resident.lock())["context"], 2048);

  // An engine that died by itself is found out and replaced.
  const pid_t second = *f.engine_pid();
  ASSERT_EQ(::kill(second, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return process_gone(second); }));
  ASSERT_TRUE(f.start_engine(wider));
  EXPECT_EQ(argvs(f).size(), 3u);
  const auto second_grandchild = f.logged("grandchild").at(1)["grandchild"].get<pid_t>();
  EXPECT_TRUE(eventually([&] { return process_gone(second_grandchild); }));

  // The stop takes the whole group and clears the slot; a second stop finds nothing to do.
  const pid_t third = *f.engine_pid();
  const auto third_grandchild = f.logged("grandchild").at(2)["grandchild"].get<pid_t>();
  ASSERT_TRUE(f.stop_engine());
  EXPECT_TRUE(process_gone(third));
  EXPECT_TRUE(eventually([&] { return process_gone(third_grandchild); }));
  EXPECT_FALSE(fs::exists(key_file(f)));
  EXPECT_TRUE(f.state->engines.resident.lock()->is_null());
  {
    EngineSlot& slot = f.slot();
    EXPECT_FALSE(slot.process);
    EXPECT_TRUE(slot.configuration_key.empty());
    EXPECT_FALSE(slot.model);
    EXPECT_FALSE(slot.backend);
    EXPECT_FALSE(slot.last_use);
    EXPECT_FALSE(slot.readers);
  }
  EXPECT_TRUE(f.stop_engine());
}

// Each profile and model against the command line the stand-in received, row by row.
TEST(EngineProcesses, CommandLineAsReceived) {
  InstalledOptions options;
  options.projector = true;
  options.chat_template = "{{ messages }}";
  options.knobs = parse(R"({"devices":[{"name":"CUDA0","pci":"0000:01:00.0"},)"
                        R"({"name":"Vulkan0","pci":"0000:02:00.0"}]})");
  EngineFixture f(options);
  InstalledOptions plain_options;
  plain_options.model_id = "plain-model";
  plain_options.knobs = options.knobs;
  const auto plain = fixtures::install_model(f.dir / "data", plain_options);

  const fs::path data = fs::canonical(f.dir / "data");
  const std::string weights = (data / "models/standin-model/weights/model.gguf").string();
  const std::string projector = (data / "models/standin-model/projector/mmproj.gguf").string();
  const std::string chat_template = (data / "models/standin-model/chat_template.jinja").string();

  targets::Profile cuda = cpu_profile(f.installed.engine.id);
  cuda.backend = "cuda";
  cuda.device = "CUDA0";
  cuda.gpu_layers = 20;
  cuda.threads = 0;
  targets::Profile none = cpu_profile(f.installed.engine.id);
  none.device = "none";
  targets::Profile automatic = cpu_profile(f.installed.engine.id);
  automatic.backend = "auto";
  targets::Profile vulkan = cpu_profile(f.installed.engine.id, 4096);
  vulkan.backend = "vulkan";
  vulkan.device = "Vulkan0";
  vulkan.batch = 256;
  vulkan.threads = 3;
  vulkan.gpu_settings = targets::GpuSettings{{"maximum", 0}, {"custom", 7}};

  using Args = std::vector<std::string>;
  const struct {
    const char* name;
    targets::Profile profile;
    bool plain_model;
    std::string weights;
    std::string gpu_layers;
    Args rows;  // the arguments after row 14
  } cases[] = {
      {"cpu with projector and template",
       cpu_profile(f.installed.engine.id),
       false,
       weights,
       "0",
       {"--threads", "1", "--mmproj", projector, "--no-mmproj-offload", "--chat-template-file",
        chat_template}},
      {"one GPU device",
       cuda,
       false,
       weights,
       "20",
       {"--device", "CUDA0", "--split-mode", "none", "--mmproj", projector, "--chat-template-file",
        chat_template}},
      {"device none",
       none,
       true,
       (data / "models/plain-model/weights/model.gguf").string(),
       "0",
       {"--threads", "1", "--device", "none"}},
      {"automatic",
       automatic,
       true,
       (data / "models/plain-model/weights/model.gguf").string(),
       "auto",
       {"--threads", "1"}},
      {"GPU settings",
       vulkan,
       true,
       (data / "models/plain-model/weights/model.gguf").string(),
       "7",
       {"--threads", "3", "--device", "Vulkan0", "--split-mode", "none"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto wanted = f.target(c.profile);
    if (c.plain_model) wanted.model = plain.model;
    ASSERT_TRUE(f.start_engine(wanted));
    const std::string port = f.slot().base_url.substr(std::string("http://127.0.0.1:").size());
    Args expected{"--model",
                  c.weights,
                  "--alias",
                  wanted.model.id,
                  "--host",
                  "127.0.0.1",
                  "--port",
                  port,
                  "--api-key-file",
                  (data / "engine-keys/engine.key").string(),
                  "--parallel",
                  "1",
                  "--ctx-size",
                  std::to_string(c.profile.context),
                  "--n-gpu-layers",
                  c.gpu_layers,
                  "--batch-size",
                  std::to_string(c.profile.batch),
                  "--jinja",
                  "--no-webui",
                  "--no-context-shift",
                  "--log-colors",
                  "off",
                  "--log-verbosity",
                  "4"};
    expected.insert(expected.end(), c.rows.begin(), c.rows.end());
    EXPECT_EQ(argvs(f).back(), expected);
  }
  // The GPU start read its backend and device from the engine's own report.
  ASSERT_TRUE(f.start_engine(f.target(cuda)));
  const JsonValue resident = *f.state->engines.resident.lock();
  EXPECT_EQ(resident["backend"], "cuda");
  EXPECT_EQ(resident["device"], "CUDA0");
  EXPECT_EQ(resident["configured_device"], "CUDA0");
}

// Path bytes that are not UTF-8 reach the engine as they are.
TEST(EngineProcesses, PathBytesPassUnchanged) {
  EngineLaunch launch;
  launch.model_file = fs::path("/data/models/m/w\xff\xfe.gguf");
  launch.key_file = fs::path("/data/engine-keys/engine.key");
  launch.projector = fs::path("/data/models/m/p\x80.gguf");
  launch.gpu_layers = "0";
  const auto arguments = engine_arguments(launch);
  EXPECT_EQ(arguments[1], "/data/models/m/w\xff\xfe.gguf");
  EXPECT_NE(std::find(arguments.begin(), arguments.end(), "/data/models/m/p\x80.gguf"),
            arguments.end());
}

TEST(EngineProcesses, ExitAtStartIsStartFailed) {
  InstalledOptions options;
  options.knobs = parse(R"({"start_failure":{"exit_code":2}})");
  EngineFixture f(options);
  EXPECT_EQ(f.start_engine(f.target()), base::fail("ENGINE_START_FAILED", 503));
  EXPECT_FALSE(f.engine_pid());
  EXPECT_TRUE(f.slot().configuration_key.empty());
  EXPECT_FALSE(fs::exists(key_file(f)));
  EXPECT_TRUE(f.state->engines.resident.lock()->is_null());
  const auto exits = f.logged("exit");
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0]["exit"], 2);
}

// More layers than fit: the engine reports the failed allocation and exits; the start fails
// and the evidence stays in the slot's log. Once ready, such reports still count.
TEST(EngineProcesses, OutOfMemoryEvidence) {
  InstalledOptions options;
  options.knobs = parse(R"({"layer_limit":10,"devices":[{"name":"CUDA0","pci":"0000:01:00.0"}]})");
  EngineFixture f(options);
  targets::Profile cuda = cpu_profile(f.installed.engine.id);
  cuda.backend = "cuda";
  cuda.device = "CUDA0";
  cuda.gpu_layers = 20;
  EXPECT_EQ(f.start_engine(f.target(cuda)), base::fail("ENGINE_START_FAILED", 503));
  EXPECT_TRUE(f.slot().log->with([](const EngineLog& log) { return log.out_of_memory; }));

  cuda.gpu_layers = 10;
  ASSERT_TRUE(f.start_engine(f.target(cuda)));
  f.slot().log->with([](const EngineLog& log) {
    EXPECT_FALSE(log.out_of_memory);
    EXPECT_EQ(log.offloaded_layers, 10u);
    EXPECT_EQ(log.device_addresses.at("CUDA0"), "00000000:01:00.0");
    EXPECT_GT(log.buffers.at({"CUDA0", "weights"}), 0u);
  });

  f.installed.set_knobs(parse(R"({"out_of_memory":"ready","load_ms":50,)"
                              R"("devices":[{"name":"CUDA0","pci":"0000:01:00.0"}]})"));
  cuda.revision = 2;
  ASSERT_TRUE(f.start_engine(f.target(cuda)));
  auto log = f.slot().log;
  EXPECT_TRUE(
      eventually([&] { return log->with([](const EngineLog& l) { return l.out_of_memory; }); }));
  EXPECT_TRUE(log->with([](const EngineLog& l) { return l.ready; }));
}

// Readiness rounds on a hand-moved clock: each probe is followed by a pause that only an
// advance ends (and an advance takes the sleeper off at once).
struct ReadinessRounds {
  bool slept() {
    return eventually([&] { return clock.sleepers() == 1; });
  }
  // Moves on in pauses until a probe has reached the engine, which answers 503 while it
  // loads: the engine program needs real time to come up.
  bool until_answered() {
    for (int round = 0; round < 1000; ++round) {
      if (!slept()) return false;
      if (!f.logged("path").empty()) return true;
      clock.advance(readiness_pause);
    }
    return false;
  }

  base::ManualClock& clock;
  EngineFixture& f;
};

// A probe at exactly 180 s after the start still waits; the next one ends the start.
TEST(EngineProcesses, ReadinessDeadline) {
  base::ManualClock clock;
  InstalledOptions options;
  options.knobs = parse(R"({"load_ms":3600000})");
  EngineFixture f(options, clock);
  ReadinessRounds rounds{clock, f};
  const auto begun = clock.monotonic_now();
  auto started = f.spawn_start(f.target());
  ASSERT_TRUE(rounds.until_answered());
  clock.advance(begun + readiness_deadline - clock.monotonic_now());
  ASSERT_TRUE(rounds.slept());
  EXPECT_EQ(started.wait_for(0s), std::future_status::timeout);
  clock.advance(readiness_pause);
  EXPECT_EQ(started.get(), base::fail("ENGINE_START_TIMEOUT", 503));
  EXPECT_FALSE(f.engine_pid());
  EXPECT_FALSE(fs::exists(key_file(f)));
  const auto argv = f.logged("argv");
  ASSERT_EQ(argv.size(), 1u);
  EXPECT_TRUE(process_gone(argv[0]["pid"].get<pid_t>()));
}

TEST(EngineProcesses, ShutdownDuringReadiness) {
  base::ManualClock clock;
  InstalledOptions options;
  options.knobs = parse(R"({"load_ms":3600000})");
  EngineFixture f(options, clock);
  ReadinessRounds rounds{clock, f};
  auto started = f.spawn_start(f.target());
  ASSERT_TRUE(rounds.until_answered());
  f.state->shutdown.cancel();
  clock.advance(readiness_pause);
  EXPECT_EQ(started.get(), base::fail("SERVER_STOPPING", 503));
  EXPECT_FALSE(f.engine_pid());
  EXPECT_TRUE(process_gone(f.logged("argv").at(0)["pid"].get<pid_t>()));
}

TEST(EngineProcesses, MissingFilesRefuseTheStart) {
  EngineFixture f;
  auto no_program = f.target();
  no_program.engine.executable.reset();
  EXPECT_EQ(f.start_engine(no_program), base::fail("INVALID_ENGINE", 400));
  auto no_weights = f.target();
  no_weights.model.weights.reset();
  EXPECT_EQ(f.start_engine(no_weights), base::fail("INVALID_MODEL", 400));
  auto outside = f.target();
  outside.model.weights = "../standin-engine/bin/llama-server";
  EXPECT_EQ(f.start_engine(outside), base::fail("INVALID_PATH", 400));
  auto missing = f.target();
  missing.model.projector = "projector/none.gguf";
  EXPECT_EQ(f.start_engine(missing), base::fail("STORAGE_UNAVAILABLE", 500));
  EXPECT_TRUE(f.logged("argv").empty());
  EXPECT_FALSE(fs::exists(key_file(f)));
}

TEST(EngineProcesses, VerifyInstalledFiles) {
  EngineFixture f;
  const auto verify = [&](const catalog::Offer& offer) {
    return f.run(verify_installed_files(f.state->engines, offer));
  };
  EXPECT_TRUE(verify(f.installed.engine));
  EXPECT_TRUE(verify(f.installed.model));

  const fs::path weights = f.installed.model_dir / *f.installed.model.weights;
  fs::permissions(weights, fs::perms::owner_exec, fs::perm_options::add);
  EXPECT_EQ(verify(f.installed.model), base::fail("INVALID_ARTIFACT_MODE", 400));
  fs::permissions(weights, fs::perms::owner_exec, fs::perm_options::remove);
  korvel::testing::write_file(weights, "altered weights");
  fs::permissions(weights, static_cast<fs::perms>(0644), fs::perm_options::replace);
  EXPECT_EQ(verify(f.installed.model), base::fail("INTEGRITY_FAILED", 400));
  fs::remove(weights);
  EXPECT_EQ(verify(f.installed.model), base::fail("STORAGE_UNAVAILABLE", 500));
  auto escaping = f.installed.engine;
  escaping.artifacts.front().path = "../../models/standin-model/offer.json";
  EXPECT_EQ(verify(escaping), base::fail("INVALID_PATH", 400));
}

// Neither a process listing, the engine's request log, the diagnostics log nor an error text
// holds the engine's key.
TEST(EngineProcesses, KeyStaysPrivate) {
  EngineFixture f;
  f.state->records.lock()->settings.diagnostic_logs = true;
  ASSERT_TRUE(f.start_engine(f.target()));
  const std::string key = f.slot().api_key;
  for (const auto& line : all_command_lines())
    EXPECT_EQ(line.find(key), std::string::npos);
  const std::string diagnostics =
      korvel::testing::read_file(f.dir / "data/diagnostics/server.jsonl");
  EXPECT_NE(diagnostics.find("engine_ready"), std::string::npos);
  EXPECT_EQ(diagnostics.find(key), std::string::npos);
  EXPECT_EQ(korvel::testing::read_file(f.installed.request_log).find(key), std::string::npos);

  f.installed.set_knobs(parse(R"({"start_failure":{"message":"error: bad start"}})"));
  const auto failed = f.start_engine(f.target(cpu_profile(f.installed.engine.id, 2048)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code.find(f.slot().api_key), std::string::npos);
}

// A key file left by a server that ended with its engine running is cleared at start.
TEST(EngineProcesses, StaleKeyFilesCleared) {
  korvel::testing::TempFolder dir;
  const fs::path stale = dir / engine_keys_folder / "engine.key";
  korvel::testing::write_file(stale, "old key\n");
  korvel::testing::write_file(dir / engine_keys_folder / ".tmpabc123", "half");
  clear_engine_key_files(dir.path());
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::is_empty(dir / engine_keys_folder));
  clear_engine_key_files(dir / "missing");
}

// The real engine with the tiny model: the command line is accepted, it becomes ready, is
// reused, and goes with its group.
TEST(EngineProcesses, RealEngineStartReuseStop) {
  EngineFixture f(fixtures::real_engine_options());
  const auto target = f.target(cpu_profile("llama", 512));
  ASSERT_TRUE(f.start_engine(target));
  const pid_t pid = *f.engine_pid();
  EXPECT_EQ((*f.state->engines.resident.lock())["backend"], "cpu");
  ASSERT_TRUE(f.start_engine(target));
  EXPECT_EQ(f.engine_pid(), pid);
  const std::string key = f.slot().api_key;
  for (const auto& line : all_command_lines())
    EXPECT_EQ(line.find(key), std::string::npos);
  ASSERT_TRUE(f.stop_engine());
  EXPECT_TRUE(process_gone(pid));
  EXPECT_FALSE(fs::exists(key_file(f)));
}

}  // namespace
}  // namespace korvel::server::engine
